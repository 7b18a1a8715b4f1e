/*
 * Checks the sampler table twice: first as plain create-info values, which need no GPU, then as
 * real samplers on the GPU fixture. Ids are one more than the sampler type, and the first request
 * for one sampler creates the whole table. The fixture empties the registry before each test, so
 * the counts start from zero whatever ran earlier.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/api/grd_context.h"
#include "support/test_env.h"
#include "engine/api/sampler.h"
#include "support/gpu_test_env.h"

namespace {

TEST(SamplerTable, CreationParametersByType) {
  constexpr auto L = VK_FILTER_LINEAR;
  constexpr auto N = VK_FILTER_NEAREST;
  constexpr auto ML = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  constexpr auto MN = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  constexpr auto E = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  constexpr auto R = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  constexpr auto B = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  struct Row {
    VkFilter filter;
    VkSamplerMipmapMode mip;
    VkSamplerAddressMode address;
    float max_lod;
    float anisotropy;
    bool compare;
  };
  // The row index is the sampler type, so the order of rows is part of what is checked. A row
  // moved or inserted shifts the expectations of all that follow.
  const Row rows[kSamplerTypeCount] = {
      {L, ML, E, 1000, 4, false}, {L, ML, R, 0, 1, false},    {N, MN, R, 0, 1, false},    {L, ML, E, 0, 1, false},
      {N, MN, E, 0, 1, false},    {L, ML, E, 1000, 4, false}, {L, ML, R, 1000, 4, false}, {L, ML, B, 1000, 4, false},
      {N, MN, B, 1000, 1, false}, {L, MN, E, 1000, 1, true},  {L, ML, B, 0, 1, false},    {L, ML, B, 0, 1, false},
  };
  for (int32_t type = 0; type < kSamplerTypeCount; ++type) {
    const VkSamplerCreateInfo info = sampler_create_info(type);
    const Row& row = rows[type];
    EXPECT_EQ(info.magFilter, row.filter) << type;
    EXPECT_EQ(info.minFilter, row.filter) << type;
    EXPECT_EQ(info.mipmapMode, row.mip) << type;
    EXPECT_EQ(info.addressModeU, row.address) << type;
    EXPECT_EQ(info.addressModeV, row.address) << type;
    EXPECT_EQ(info.addressModeW, row.address) << type;
    EXPECT_EQ(info.maxLod, row.max_lod) << type;
    EXPECT_EQ(info.maxAnisotropy, row.anisotropy) << type;
    // Anisotropy stays disabled even in the rows whose maxAnisotropy is 4; Vulkan ignores that
    // limit while the enable flag is false.
    EXPECT_EQ(info.anisotropyEnable, VK_FALSE) << type;
    EXPECT_EQ(info.compareEnable, row.compare ? VK_TRUE : VK_FALSE) << type;
    if (row.compare) {
      EXPECT_EQ(info.compareOp, VK_COMPARE_OP_GREATER_OR_EQUAL);
    }
    EXPECT_EQ(info.minLod, 0.0f) << type;
    EXPECT_EQ(info.mipLodBias, 0.0f) << type;
    EXPECT_EQ(info.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK) << type;
    EXPECT_EQ(info.unnormalizedCoordinates, VK_FALSE) << type;
  }
}

class SamplerTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    sampler_registry_shutdown();
  }
};

TEST_F(SamplerTest, FirstRequestCreatesAllTwelveInTypeOrder) {
  EXPECT_EQ(sampler_count(), 0u);
  // Id 5 belongs to type 4, as ids start at 1 and leave 0 for "no sampler". This one call must
  // raise the count from 0 to 12.
  EXPECT_EQ(grdGetSampler(kSamplerNearestClamp), 5u);
  EXPECT_EQ(sampler_count(), 12u);
  std::set<VkSampler> handles;
  for (int32_t type = 0; type < kSamplerTypeCount; ++type) {
    const uint32_t id = grdGetSampler(type);
    EXPECT_EQ(id, static_cast<uint32_t>(type + 1));
    const SamplerRecord record = sampler_record_get(id);
    EXPECT_EQ(record.id, id);
    EXPECT_NE(record.sampler, VK_NULL_HANDLE);
    EXPECT_EQ(grdGetVkSampler(type), record.sampler);
    handles.insert(record.sampler);
  }
  // Later calls create none; equal rows are still separate samplers.
  EXPECT_EQ(sampler_count(), 12u);
  EXPECT_EQ(handles.size(), 12u);
  // Types 0 and 5 have identical rows in the table above, so a cache keyed by parameters would
  // fail here.
  EXPECT_NE(grdGetVkSampler(0), grdGetVkSampler(5));
}

TEST_F(SamplerTest, UnknownIdsAndTypes) {
  testenv::LogCapture log;
  const SamplerRecord none = sampler_record_get(99);
  EXPECT_EQ(none.id, 0u);
  EXPECT_EQ(none.sampler, VK_NULL_HANDLE);
  // Twelve is the first value past the table (0 to 11). Bad types fall back to the nearest-clamp
  // sampler and are logged.
  EXPECT_EQ(grdGetSampler(12), grdGetSampler(kSamplerNearestClamp));
  EXPECT_EQ(grdGetSampler(-1), grdGetSampler(kSamplerNearestClamp));
  EXPECT_NE(log.text().find("Invalid sampler type 12"), std::string::npos);
  EXPECT_NE(log.text().find("Invalid sampler type -1"), std::string::npos);
  EXPECT_EQ(sampler_count(), 12u);
}

}  // namespace
