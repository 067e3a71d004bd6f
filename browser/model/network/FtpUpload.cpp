/*
 * Runs the FTP steps of the backup upload through libcurl easy handles. Each public step builds a
 * handle with Prepare, which sets TLS, login, timeouts and the debug and socket callbacks,
 * performs it once and maps the outcome with Finish. A Transfer per call carries the caller's
 * FtpEvents, the open file and an FtpConversation that DebugLine fills with every command and
 * reply; FtpUploadFile reads from it whether STOR and RNTO were confirmed. FtpStop, when given,
 * owns libcurl's sockets so another thread can shut them down, and a mutex-guarded multiset lists
 * the files being read.
 */
#include "browser/model/network/FtpUpload.h"

#include "browser/model/network/FtpConversation.h"

#include "platform/whole_io.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace vesp::browser {
namespace {

std::mutex uploadsLock;
// A multiset, so two uploads of the same file both count and the end of one leaves the other
// listed.
std::multiset<std::pair<dev_t, ino_t>> uploads;

// Lists one file (device and inode) for as long as the object lives; the destructor erases only
// one entry of that id.
struct UploadMark {
  std::pair<dev_t, ino_t> id;
  explicit UploadMark(const struct stat& st) : id(st.st_dev, st.st_ino) {
    std::lock_guard<std::mutex> g(uploadsLock);
    uploads.insert(id);
  }
  ~UploadMark() {
    std::lock_guard<std::mutex> g(uploadsLock);
    const auto it = uploads.find(id);
    if (it != uploads.end()) uploads.erase(it);
  }
  UploadMark(const UploadMark&) = delete;
  UploadMark& operator=(const UploadMark&) = delete;
};

// A control character such as CR or LF would end an FTP command line and start another one.
bool HasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Owns a libcurl string list and frees it on scope exit, which must come after the perform that
// uses it.
struct CurlList {
  curl_slist* head = nullptr;
  ~CurlList() { curl_slist_free_all(head); }
  void Add(const std::string& s) { head = curl_slist_append(head, s.c_str()); }
};

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The per-call state that libcurl's callbacks get as their user pointer; it must outlive
// curl_easy_perform.
struct Transfer {
  FtpEvents* events = nullptr;
  int fd = -1;
  bool cancelled = false;
  FtpConversation conversation;
};

// Lets FtpStop create and track each socket; once stopped, Open returns -1 and CURL_SOCKET_BAD
// makes libcurl's connect fail.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* stop = static_cast<FtpStop*>(user);
  const int fd = stop->Open(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int CloseSocket(void* user, curl_socket_t fd) {
  static_cast<FtpStop*>(user)->Close(fd);
  return 0;
}

// Only header data, i.e. FTP commands and replies, is fed; the bytes of the file itself are not.
// Empty lines are not logged, and every logged line goes through RedactFtpLine.
int DebugLine(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  t->conversation.Feed(type == CURLINFO_HEADER_OUT, std::string_view(data, size),
                       [t](const std::string& line) {
                         if (!line.empty() && t->events->log)
                           t->events->log(RedactFtpLine(line), false);
                       });
  return 0;
}

// ulnow is the byte count uploaded so far. A nonzero return makes libcurl end with
// CURLE_ABORTED_BY_CALLBACK, and the flag lets Finish report Cancelled.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->events->progress && !t->events->progress(static_cast<int64_t>(ulnow))) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// A negative read aborts the transfer; otherwise the count goes to libcurl as is, and 0 ends the
// upload.
size_t ReadChunk(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const ssize_t got = platform::ReadUpTo(t->fd, buffer, size * count);
  if (got < 0) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(got);
}

// curl_easy_escape percent-encodes every byte outside letters, digits and "-._~", so "a/b" becomes
// "a%2Fb"; a null result gives an empty string.
std::string Escaped(CURL* curl, const std::string& part) {
  char* e = curl_easy_escape(curl, part.c_str(), static_cast<int>(part.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// The folder URL, each part escaped so that no "/" or "?" of a name changes the path.
std::string FolderUrl(CURL* curl, const FtpTarget& target,
                      const std::vector<std::string>& folders) {
  std::string url = "ftp://" + target.host + "/";
  for (const std::string& f : folders) url += Escaped(curl, f) + "/";
  return url;
}

// Returns an empty handle when libcurl cannot create one. t must stay alive while the handle runs,
// since its address is given to the debug callback.
CurlHandle Prepare(const FtpTarget& target, const SecretBytes& password, Transfer& t) {
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
  // With CURLUSESSL_ALL a server without TLS makes the perform fail with CURLE_USE_SSL_FAILED,
  // which Finish turns into TlsRefused.
  curl_easy_setopt(
      c, CURLOPT_USE_SSL,
      target.plain ? static_cast<long>(CURLUSESSL_NONE) : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!target.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, target.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, target.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.empty() ? "" : password.c_str());
  if (target.passive) {
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
  } else {
    // "-" asks libcurl for active mode on the address of the control connection's own interface.
    curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, target.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, target.timeoutSeconds);
  // At least 1 byte a second over timeoutSeconds, so a transfer that sends nothing that long is
  // ended.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, target.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl calls the debug function only while verbose is on.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, DebugLine);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t);
  // Without a stop, libcurl opens and closes its sockets itself.
  if (t.events->stop) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, t.events->stop);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, t.events->stop);
  }
  return curl;
}

// Cancellation is checked before logging so a stop is not reported as an error line; a failure
// while Stopped() holds, such as from a shut-down socket, also counts as Cancelled.
FtpResult Finish(CURLcode rc, const Transfer& t, FtpEvents& events) {
  if (rc == CURLE_OK) return FtpResult::Ok;
  if (t.cancelled || rc == CURLE_ABORTED_BY_CALLBACK ||
      (t.events->stop && t.events->stop->Stopped())) {
    return FtpResult::Cancelled;
  }
  if (events.log) events.log(curl_easy_strerror(rc), true);
  return rc == CURLE_USE_SSL_FAILED ? FtpResult::TlsRefused : FtpResult::Failed;
}

}  // namespace

void FtpStop::Stop() {
  std::lock_guard<std::mutex> g(lock_);
  stopped_ = true;
  // The descriptors stay open until the transfer closes them, so none can be reused meanwhile.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

bool FtpStop::Stopped() const {
  std::lock_guard<std::mutex> g(lock_);
  return stopped_;
}

// SOCK_CLOEXEC keeps the socket from being inherited by programs started with exec.
int FtpStop::Open(int domain, int type, int protocol) {
  std::lock_guard<std::mutex> g(lock_);
  if (stopped_) return -1;
  const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd >= 0) open_.push_back(fd);
  return fd;
}

void FtpStop::Close(int fd) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // The descriptor leaves the list before it is closed, so a concurrent Stop can never shut down
    // a reused number.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
  ::close(fd);
}

// "a\\b//c" gives {"a","b","c"} with ok true; "a/../b" gives {"a","..","b"} with ok false, as the
// parts are still returned.
std::vector<std::string> SplitRemoteFolder(const std::string& typed, bool* ok) {
  std::string s = typed;
  std::replace(s.begin(), s.end(), '\\', '/');
  std::vector<std::string> parts;
  *ok = true;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    if (!part.empty()) {
      if (HasControl(part) || part == "." || part == "..") *ok = false;
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::string RedactFtpLine(const std::string& line) {
  // Only the upper- and lower-case spellings are matched; the rest of the line is dropped.
  if (line.size() >= 4 && (line.compare(0, 4, "PASS") == 0 || line.compare(0, 4, "pass") == 0)) {
    return "PASS ****";
  }
  return line;
}

int UploadPercent(int64_t value, int64_t total) {
  if (total <= 0 || value <= 0) return 0;
  if (value >= total) return 100;
  // 128-bit arithmetic keeps value*100 from overflowing. Value 2 of total 3: (200 + 2) / 3 = 67;
  // value 1 of 3 gives 34.
  const auto v = static_cast<unsigned __int128>(value) * 100u;
  return static_cast<int>((v + static_cast<unsigned __int128>(total) - 1) /
                          static_cast<unsigned __int128>(total));
}

// "/home/u/x.tar" with {"a","b"} gives "/a/b/x.tar.part", unescaped.
std::string RemotePartPath(const std::string& localFile, const std::vector<std::string>& folders) {
  const size_t slash = localFile.rfind('/');
  std::string path = "/";
  for (const std::string& f : folders) path += f + "/";
  return path + (slash == std::string::npos ? localFile : localFile.substr(slash + 1)) + ".part";
}

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // stat follows symbolic links, so a link and its target count as the same file.
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
    return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsFileBeingUploaded(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> g(uploadsLock);
  // Reads the list that UploadMark keeps while an upload runs.
  return uploads.count({st.st_dev, st.st_ino}) > 0;
}

FtpResult FtpCheckConnection(const FtpTarget& target, const SecretBytes& password,
                             FtpEvents& events) {
  return FtpCreateFolders(target, password, {}, events);
}

FtpResult FtpCreateFolders(const FtpTarget& target, const SecretBytes& password,
                           const std::vector<std::string>& folders, FtpEvents& events) {
  Transfer t;
  t.events = &events;
  CurlHandle curl = Prepare(target, password, t);
  if (!curl) return FtpResult::Failed;
  // Logging in is the whole test; each folder is then made from the login folder with
  // "*" so that one that is already there does not fail the rest.
  std::string url = "ftp://" + target.host + "/";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // No body: the handle only logs in and runs the quote commands.
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  CurlList quote;
  std::string path;
  for (const std::string& f : folders) {
    if (HasControl(f)) return FtpResult::Failed;
    path += (path.empty() ? "" : "/") + f;
    // {"a","b"} gives "*MKD a" then "*MKD a/b"; the "*" lets libcurl go on when a command fails.
    quote.Add("*MKD " + path);
  }
  if (quote.head) curl_easy_setopt(curl.get(), CURLOPT_QUOTE, quote.head);
  if (events.progress) {
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
  }
  return Finish(curl_easy_perform(curl.get()), t, events);
}

FtpResult FtpUploadFile(const FtpTarget& target, const SecretBytes& password,
                        const std::string& localFile, const std::vector<std::string>& folders,
                        FtpEvents& events) {
  const size_t slash = localFile.rfind('/');
  const std::string name = slash == std::string::npos ? localFile : localFile.substr(slash + 1);
  // A path ending in "/" has an empty name and is refused.
  if (name.empty() || HasControl(name)) {
    if (events.log) events.log("unusable file name", true);
    return FtpResult::Failed;
  }
  for (const std::string& f : folders) {
    if (HasControl(f)) return FtpResult::Failed;
  }
  Transfer t;
  t.events = &events;
  t.fd = ::open(localFile.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Only a regular file is accepted; the size from fstat is what libcurl announces.
  if (t.fd < 0 || ::fstat(t.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (t.fd >= 0) ::close(t.fd);
    if (events.log) events.log("cannot read " + localFile, true);
    return FtpResult::Failed;
  }
  // Lives until return, so the file stays listed through the cleanup upload too.
  const UploadMark mark(st);
  CurlHandle curl = Prepare(target, password, t);
  if (!curl) {
    ::close(t.fd);
    return FtpResult::Failed;
  }
  const std::string partName = name + ".part";
  const std::string url = FolderUrl(curl.get(), target, folders) + Escaped(curl.get(), partName);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, ReadChunk);
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
  // The session ends with a QUIT of our own: libcurl's closing QUIT has no answer anyone
  // hears, and a failed close is reported.
  CurlList closing;
  // Post-quote commands run only after the transfer succeeded, so RNTO is sent only once the
  // server took the whole file; its confirmation sets Renamed().
  closing.Add("RNFR " + partName);
  closing.Add("RNTO " + name);
  closing.Add("QUIT");
  curl_easy_setopt(curl.get(), CURLOPT_POSTQUOTE, closing.head);
  const CURLcode rc = curl_easy_perform(curl.get());
  curl.reset();
  ::close(t.fd);
  if (rc == CURLE_OK) return FtpResult::Ok;
  // The rename was confirmed, so the file is in place and only the session's close failed.
  if (t.conversation.Renamed()) return FtpResult::QuitFailed;
  // The server has the whole file: it stays under its ".part" name, where nobody takes it
  // for the backup itself, and the user can still rename it.
  if (t.conversation.Stored()) return FtpResult::NotRenamed;
  // Only here, with no whole file on the server, is the curl error logged and cancellation or TLS
  // refusal told apart.
  const FtpResult result = Finish(rc, t, events);

  // The partial file goes, so that nobody takes it for a whole backup.
  Transfer d;
  // Only the log is passed on: with no progress and no stop, the delete still runs after a stop
  // and cannot be cancelled.
  FtpEvents quiet;
  quiet.log = events.log;
  d.events = &quiet;
  CurlHandle del = Prepare(target, password, d);
  if (del) {
    std::string path;
    for (const std::string& f : folders) path += f + "/";
    const std::string root = "ftp://" + target.host + "/";
    curl_easy_setopt(del.get(), CURLOPT_URL, root.c_str());
    curl_easy_setopt(del.get(), CURLOPT_NOBODY, 1L);
    CurlList quote;
    // The path is relative to the login folder, e.g. "*DELE a/b/x.tar.part"; the "*" keeps a
    // failed delete from failing the handle, and its result is not checked.
    quote.Add("*DELE " + path + partName);
    curl_easy_setopt(del.get(), CURLOPT_QUOTE, quote.head);
    curl_easy_perform(del.get());
  }
  return result;
}

}  // namespace vesp::browser
