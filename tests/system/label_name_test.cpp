// How a name goes into a per-frame label: whole up to the label's share, else
// its start cut on a character boundary and marked.
#include "system/label_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LabelName, ANameKeepsItsStartWithinTheLabelsShare) {
  std::string accented;
  for (int i = 0; i < 1000; ++i) accented += "\xC3\xA9";
  struct Case {
    const char* what;
    std::string name;
    std::string label;  // fmt::format("[{0}]", label_name(name))
  };
  const Case cases[] = {
      {"short", "Glow", "[Glow]"},
      {"the share", std::string(kLabelNameBytes, 'n'), "[" + std::string(kLabelNameBytes, 'n') + "]"},
      {"one byte more", std::string(kLabelNameBytes + 1, 'n'), "[" + std::string(kLabelNameBytes, 'n') + "...]"},
      {"a million characters", std::string(1000000, 'n'), "[" + std::string(kLabelNameBytes, 'n') + "...]"},
      // 96 bytes end inside no character: 48 whole two-byte characters.
      {"two-byte characters", accented, "[" + accented.substr(0, kLabelNameBytes) + "...]"},
      {"a three-byte character across the share", std::string(kLabelNameBytes - 1, 'n') + "\xE2\x82\xAC",
       "[" + std::string(kLabelNameBytes - 1, 'n') + "...]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fmt::format("[{0}]", label_name(c.name)), c.label);
    EXPECT_LE(label_name(c.name).start.size(), kLabelNameBytes);
  }
}

}  // namespace
