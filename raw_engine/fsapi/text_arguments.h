// Text arguments of the exports as the engine works with them: UTF-16. The ...A forms
// pass UTF-8, the ...W forms UTF-16; a null pointer or a UTF-8 text that is not valid
// cannot be converted and fails as an invalid name does.
#pragma once

#include <string>

namespace VespRawDetail {

bool TextArgument(const char* text, std::u16string& out);
bool TextArgument(const char16_t* text, std::u16string& out);

}  // namespace VespRawDetail
