// What an upload learns from its FTP conversation as libcurl reports it: the command last
// sent, and whether the server confirmed the whole file (STOR) and its rename (RNTO). The
// server's replies are outside input; nothing here touches a socket.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vesp::browser {

class FtpConversation {
 public:
  // One block of protocol text: commands we sent, or replies the server sent. Each line
  // (its line end taken off) goes to `line` after it was noted.
  void Feed(bool sent, std::string_view text, const std::function<void(const std::string&)>& line);

  const std::string& LastCommand() const { return lastCommand_; }
  bool Stored() const { return stored_; }
  bool Renamed() const { return renamed_; }

 private:
  void NoteReply(const std::string& line);

  std::string lastCommand_;
  bool stored_ = false;
  bool renamed_ = false;
};

}  // namespace vesp::browser
