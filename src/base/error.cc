/*
 * Prefixes an error's text while carrying its kind and downstream mark over to the copy.
 */
#include "base/error.h"

namespace base {

Error Error::wrap(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + 2 + text_.size());
  text.append(prefix).append(": ").append(text_);
  Error wrapped(kind_, std::move(text));
  wrapped.downstream_ = downstream_;
  return wrapped;
}

}  // namespace base
