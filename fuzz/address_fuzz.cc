// RFC 5322 address parser: never a crash; an accepted address is plain
// ASCII without line breaks or other controls (blanks and tabs stay inside
// quoted strings and domain literals), and reads back as itself, bare or in
// angle brackets after a name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/mime/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  auto parsed = mime::ParseAddress(fuzz::Text(data, size));
  if (!parsed) {
    fuzz::Check(!parsed.error().message.empty(), "a failure without a text");
    return 0;
  }
  const std::string& address = *parsed;
  fuzz::Check(!address.empty(), "an empty address was accepted");
  for (char c : address) {
    const auto b = static_cast<unsigned char>(c);
    fuzz::Check((b >= 0x20 && b < 0x7F) || b == '\t',
                "a control or non-ASCII byte kept");
  }
  auto bare = mime::ParseAddress(address);
  fuzz::Check(bare && *bare == address, "the address does not read back");
  auto named = mime::ParseAddress("Name <" + address + ">");
  fuzz::Check(named && *named == address,
              "the address does not read back after a name");
  return 0;
}
