// The flat n-gram list: built in byte order of its texts, found by binary search, and the
// same counts as the tree it replaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seo_analyzer/ngram_list.hpp"

namespace corvane::seo_analyzer {
namespace {

TEST(NgramList, OrderLookupAndTheTreeForm) {
  // Prefixes of one another, a byte above 0x7F, an empty text: the tree's byte order.
  const NgramCounts tree{{"", 4}, {"data", 1}, {"data set", 2}, {"database", 3}, {"caf\xC3\xA9", 5}, {"cafe", 6}};
  const NgramList list = NgramList::from_map(tree);
  ASSERT_EQ(list.size(), tree.size());
  std::vector<std::string> texts;
  for (const NgramList::Item item : list) texts.emplace_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"", "cafe", "caf\xC3\xA9", "data", "data set", "database"}));
  EXPECT_EQ(list.to_map(), tree);
  // Given in any order, the braced form sorts its texts.
  EXPECT_EQ(list, (NgramList{{"database", 3}, {"data set", 2}, {"caf\xC3\xA9", 5}, {"", 4}, {"cafe", 6}, {"data", 1}}));

  struct Case {
    const char* text;
    std::optional<std::uint32_t> count;
  };
  const Case cases[] = {{"", 4},         {"data", 1},     {"data set", 2}, {"database", 3}, {"caf\xC3\xA9", 5},
                        {"dat", std::nullopt}, {"data s", std::nullopt}, {"zzz", std::nullopt}, {"a", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(list.find(c.text), c.count) << c.text;
  EXPECT_FALSE(NgramList().contains(""));

  // Joined windows are the words with single spaces; counts are kept apart from the texts.
  NgramList joined;
  const std::string_view words[] = {"one", "page", "vector"};
  joined.push_back_joined(words, 3, 7);
  joined.push_back_joined(words + 1, 2, 8);
  EXPECT_EQ(joined.to_map(), (NgramCounts{{"one page vector", 7}, {"page vector", 8}}));
  EXPECT_FALSE(joined == (NgramList{{"one page vector", 7}, {"page vector", 9}}));
}

}  // namespace
}  // namespace corvane::seo_analyzer
