#pragma once
// The deterministic random sentence-encoder model of the tests: the real tensor names
// and shapes (133 MB), the same bytes as scripts/semantic/encoder_reference.py writes,
// whose digest and PyTorch vectors are in tests/fixtures/semantic/encoder_vectors.json.
// Also small safetensors files for the loader's error cases.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

struct FixtureTensor {
  std::string name;
  std::string dtype = "F32";
  std::vector<std::uint64_t> shape;
  std::vector<float> values;  // written as little-endian F32 (or raw bytes for other dtypes)
};

// Header text as both writers make it: compact, padded with spaces to 8 bytes.
std::string safetensors_header(const std::vector<FixtureTensor>& tensors);
// Writes tensors in order; `header_pad` extra spaces after the header move the data off
// a 4-byte boundary when odd. Throws on an I/O failure.
void write_safetensors(const std::filesystem::path& path, const std::vector<FixtureTensor>& tensors,
                       std::size_t header_pad = 0);

// Writes the test model to `path` (once per path and process; later calls return at once).
void write_test_model(const std::filesystem::path& path);
// The model written once per test program in a temporary folder, with its SHA-256.
const std::filesystem::path& shared_test_model();
std::string test_model_sha256();  // from the fixture file

}  // namespace corvane::test
