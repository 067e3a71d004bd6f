// UTF-8 <-> UTF-16 conversion for paths and names. Text from outside that is not valid
// (broken sequences, overlong forms, lone surrogates, code points past U+10FFFF) does
// not convert: the caller treats it as a name it cannot represent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesp::platform {

std::optional<std::u16string> Utf8ToUtf16(std::string_view text);
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

}  // namespace vesp::platform
