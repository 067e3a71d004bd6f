/*
 * Turns an export's text argument into UTF-16: UTF-8 is converted and fails when invalid, UTF-16
 * is copied up to its first zero, and null fails in both forms.
 */
#include "raw_engine/fsapi/text_arguments.h"

#include "platform/utf16.h"

#include <cstring>

namespace VespRawDetail {

bool TextArgument(const char* text, std::u16string& out) {
  if (text == nullptr) return false;
  auto converted = vesp::platform::Utf8ToUtf16(std::string_view(text, std::strlen(text)));
  if (!converted) return false;
  out = std::move(*converted);
  return true;
}

bool TextArgument(const char16_t* text, std::u16string& out) {
  if (text == nullptr) return false;
  out.assign(text);
  return true;
}

}  // namespace VespRawDetail
