// The seller history file: whatever loads saves and loads back the same.

#include <fstream>

#include "fuzz_input.hpp"
#include "scraper/inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = nd::fuzz::scratch_dir() / nd::scraper::kInventoryFileName;
  // The temporary stream closes at the end of this statement, so the loader below sees all the
  // bytes.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto loaded = nd::scraper::LoadInventoryJSON(file);
  if (!loaded) return 0;
  // Serves as the detail text the failed checks print.
  std::string saved = nd::scraper::encode_inventory(*loaded);
  ND_FUZZ_EXPECT(nd::scraper::SaveInventoryJSON(file, *loaded).has_value(), saved);
  auto back = nd::scraper::LoadInventoryJSON(file);
  ND_FUZZ_EXPECT(back.has_value(), saved);
  bool same = back->size() == loaded->size();
  // Walks both in step, so the iteration order must match too; the size comparison before it keeps
  // b from running past its end.
  for (auto a = loaded->begin(), b = back->begin(); same && a != loaded->end(); ++a, ++b) {
    same = a->first == b->first && a->second.LastInventory == b->second.LastInventory &&
           a->second.RecordIDs == b->second.RecordIDs;
  }
  ND_FUZZ_EXPECT(same, saved);
  return 0;
}
