/*
 * Splits the FTP header text libcurl reports into lines and tracks the conversation. Each line
 * sent records its upper-cased command word, and each final 2xx reply received confirms the
 * command last sent. Feed hands every line to its callback only after noting it, so the callback
 * already sees that line's effect.
 */
#include "browser/model/network/FtpConversation.h"

#include <algorithm>
#include <cctype>

namespace vesp::browser {
namespace {

// The command word of a line sent, in upper case.
std::string CommandWord(const std::string& line) {
  std::string word = line.substr(0, line.find(' '));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return word;
}

}  // namespace

void FtpConversation::Feed(bool sent, std::string_view text,
                           const std::function<void(const std::string&)>& line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string one(text.substr(start, end - start));
    if (!one.empty() && one.back() == '\r') one.pop_back();
    if (sent) {
      lastCommand_ = CommandWord(one);
    } else {
      NoteReply(one);
    }
    if (line) line(one);
    start = end + 1;
  }
}

// Notes a confirmation (a final 2xx reply) of the command last sent.
void FtpConversation::NoteReply(const std::string& line) {
  // A final reply has a space after its three digits, e.g. "226 Done"; "226-Done" is a
  // continuation and is ignored, as is any line under four characters.
  const bool final = line.size() >= 4 && line[3] == ' ';
  if (!final || line[0] != '2' || !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2]))) {
    return;
  }
  if (lastCommand_ == "STOR") stored_ = true;
  if (lastCommand_ == "RNTO") renamed_ = true;
}

}  // namespace vesp::browser
