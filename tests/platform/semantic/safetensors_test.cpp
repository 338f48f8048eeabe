// The safetensors reader on small files: good tensors (aligned and not), and every
// header or bounds fault it must refuse rather than read past.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/safetensors.hpp"
#include "support/semantic_model.hpp"
#include "support/temp_dir.hpp"

namespace corvane::platform {
namespace {

using test::FixtureTensor;

// Tensor a takes 16 bytes (four floats) and b takes 12, so their data comes to 28 bytes. The cases
// below that cut the data or the header short count on these sizes.
const std::vector<FixtureTensor> kTwo = {{"a", "F32", {2, 2}, {1, 2, 3, 4}}, {"b", "F32", {3}, {5, 6, 7}}};

// Writes the header exactly as given, valid JSON or not, behind a length that always matches it. A
// refusal therefore comes from the header's content or the amount of data, not from a wrong
// length. The data is all zeros, as these cases never get as far as reading values.
void write_raw(const std::filesystem::path& p, std::string_view header, std::size_t data_bytes) {
  std::ofstream out(p, std::ios::binary);
  const std::uint64_t n = header.size();
  // Low byte first, whatever the byte order of the host: a header of 300 bytes gives 44, 1 and
  // then six zeros.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>(n >> (8 * i)));
  out << header << std::string(data_bytes, '\0');
}

TEST(SafetensorsFile, ReadsTensorsAlignedOrNot) {
  test::TempDir dir;
  for (std::size_t pad : {0u, 1u}) {  // an odd header length leaves the data misaligned
    SCOPED_TRACE(pad);
    const auto path = dir.file("t" + std::to_string(pad));
    test::write_safetensors(path, kTwo, pad);
    auto file = SafetensorsFile::open(path);
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ((*file)->tensor_count(), 2u);
    const std::uint64_t shape[] = {3};
    auto b = (*file)->f32("b", shape);
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(std::vector<float>(b->values.begin(), b->values.end()), (std::vector<float>{5, 6, 7}));
    // Must hold for both paddings: the values handed out are aligned for float even where the
    // bytes in the file are not.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->values.data()) % alignof(float), 0u);
  }
}

TEST(SafetensorsFile, RefusesTensorsOfAnotherKind) {
  test::TempDir dir;
  test::write_safetensors(dir.file("m"), {{"a", "F32", {2, 2}, {1, 2, 3, 4}}, {"h", "I32", {1}, {0}}});
  auto file = SafetensorsFile::open(dir.file("m"));
  ASSERT_TRUE(file);
  struct Case {
    std::string_view name, tensor;
    std::vector<std::uint64_t> shape;
    SafetensorsError::Kind kind;
  };
  // The shapes {4} and {2, 2, 1} hold four elements just as {2, 2} does, so comparing element
  // counts alone would let both through. The dimensions themselves have to match.
  const Case cases[] = {{"missing", "c", {2, 2}, SafetensorsError::Kind::missing_tensor},
                        {"wrong_dtype", "h", {1}, SafetensorsError::Kind::wrong_dtype},
                        {"wrong_shape", "a", {4}, SafetensorsError::Kind::wrong_shape},
                        {"wrong_rank", "a", {2, 2, 1}, SafetensorsError::Kind::wrong_shape}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = (*file)->f32(c.tensor, c.shape);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, c.kind) << t.error().display();
  }
}

TEST(SafetensorsFile, RefusesBrokenFiles) {
  test::TempDir dir;
  using K = SafetensorsError::Kind;
  const std::string good = test::safetensors_header(kTwo);
  struct Case {
    std::string_view name;
    std::string header;
    std::size_t data_bytes;
    K kind;
  };
  // Each entry has one fault and enough data for the rest. In the last one, shape [2] needs 8
  // bytes and the file has 8, but the range 0 to 4 covers only 4, so the refusal must come from
  // comparing range with shape.
  const Case cases[] = {
      {"bad_json", "{\"a\":", 0, K::bad_header},
      {"not_an_object", "[1,2]   ", 0, K::bad_header},
      {"entry_without_offsets", R"({"a":{"dtype":"F32","shape":[1]}})", 4, K::bad_header},
      {"negative_dimension", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4, K::bad_header},
      {"offsets_reversed", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", 4, K::bad_header},
      {"offsets_past_the_end", good, 16, K::out_of_bounds},  // 28 bytes needed
      {"range_shorter_than_shape", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 8, K::out_of_bounds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(dir.file("f"), c.header, c.data_bytes);
    auto file = SafetensorsFile::open(dir.file("f"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, c.kind) << file.error().display();
  }
  // Truncated: cut inside the length field, and inside the header.
  {
    // The temporary stream closes at the end of the statement, so the three bytes are on disk
    // before the open.
    std::ofstream(dir.file("short"), std::ios::binary) << "abc";
    auto file = SafetensorsFile::open(dir.file("short"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, K::truncated);
  }
  {
    test::write_safetensors(dir.file("cut"), kTwo);
    // Keeps the 8 length bytes whole, so the length read is valid but promises more header than
    // the file still has.
    std::filesystem::resize_file(dir.file("cut"), 8 + good.size() / 2);
    auto file = SafetensorsFile::open(dir.file("cut"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, K::truncated);
  }
  EXPECT_EQ(SafetensorsFile::open(dir.file("absent")).error().kind, K::io);
}

}  // namespace
}  // namespace corvane::platform
