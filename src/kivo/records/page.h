// One page of a list endpoint's records, and the signature of its decoder.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kivo {

template <class T>
struct Page {
  std::vector<T> items;       // in service order
  std::string nextPageToken;  // empty on the last page
};

// Decodes one response body into a page. It may pad the buffer for the
// parser, so the body is handed over mutable; its text stays the same.
template <class T>
using ParseResponse = base::Result<Page<T>> (*)(std::string& body);

}  // namespace kivo
