// URL text: whatever parses renders to a text that parses back to the same
// parts, and the redacted form differs only in the password.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/go_text.h"
#include "base/url.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = base::Url::parse(text);
  if (!url) return 0;

  const std::string rendered = url->toString();
  auto back = base::Url::parse(rendered);
  if (!back) fuzz::propertyFailed("rendered URL parses", base::quote(rendered) + ": " + back.error().text());
  if (!(*back == *url))
    fuzz::propertyFailed("rendered URL parses to the same parts",
                         base::quote(text) + " -> " + base::quote(rendered) + " -> " + base::quote(back->toString()));

  base::Url masked = *url;
  if (masked.user && masked.user->password) masked.user->password = "xxxxx";
  const std::string redacted = url->redacted();
  auto fromRedacted = base::Url::parse(redacted);
  if (!fromRedacted || !(*fromRedacted == masked))
    fuzz::propertyFailed("redacted URL differs only in the password",
                         base::quote(text) + " -> " + base::quote(redacted));
  return 0;
}
