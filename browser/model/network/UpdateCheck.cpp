/*
 * Checks for and installs program updates over HTTPS with libcurl. FetchHttps is the only network
 * path: it refuses non-https addresses, caps the body at a given size and can report cancellation
 * through a progress callback. CheckForNewerVersion fetches the control file and its signature,
 * verifies the signature before parsing and compares versions. DownloadAndInstallUpdate downloads
 * every listed file into a private temporary folder, checks size and SHA-256, sets modes, and then
 * PlaceAll swaps all files in with rollback.
 */
#include "browser/model/network/UpdateCheck.h"

#include "browser/model/desktop/PortableCopy.h"
#include "platform/runtime_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <memory>

namespace vesp::browser {
namespace {

// Shared by Collect and Progressed through libcurl's user pointers; limit is the largest body
// accepted.
struct Body {
  std::string bytes;
  size_t limit = 0;
  const std::function<bool(uint64_t done)>* progress = nullptr;
  bool cancelled = false;
};

// now is the byte count downloaded so far; a nonzero return aborts the transfer and marks the Body
// cancelled.
int Progressed(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* b = static_cast<Body*>(user);
  if (b->progress && *b->progress && !(*b->progress)(static_cast<uint64_t>(now))) {
    b->cancelled = true;
    return 1;
  }
  return 0;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t n = size * count;
  // Returning less than n makes libcurl fail the transfer; with the limit 64 for the signature, a
  // 65th byte ends it.
  if (b->bytes.size() + n > b->limit) return 0;  // ends the transfer: more than announced
  b->bytes.append(data, n);
  return n;
}

// How a fetch ended: an address that is not https is refused before anything is sent,
// which the update check reports as an invalid set-up rather than a network failure.
enum class Fetched { kOk, kNotHttps, kFailed };

// A GET over HTTPS only (redirects too); kFailed on any failure or answer other than 200.
// progress, when given, hears the bytes received so far and may stop the transfer (then
// *cancelled).
Fetched FetchHttps(const UpdateTrust& trust, const std::string& url, size_t limit, std::string* out,
                   std::string* why, const std::function<bool(uint64_t done)>* progress = nullptr,
                   bool* cancelled = nullptr) {
  if (url.rfind("https://", 0) != 0) {
    *why = "not https";
    return Fetched::kNotHttps;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fetched::kFailed;
  Body body;
  body.limit = limit;
  body.progress = progress;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects may go only to https, at most three of them.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, trust.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, trust.connectTimeoutSeconds);
  // A limit of 0 would turn the speed check off, so at least 1 byte a second is required.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, trust.lowSpeedBytes));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, trust.stallSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, trust.totalSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (progress) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progressed);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &body);
  }
  const CURLcode rc = curl_easy_perform(c);
  // Set even when the transfer ended for another reason, so the caller can tell a stop from a
  // failure.
  if (cancelled) *cancelled = body.cancelled;
  long status = 0;
  // The status stays 0 when no answer arrived, e.g. "HTTP 0" never shows, because rc already
  // failed.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    *why = rc != CURLE_OK ? curl_easy_strerror(rc) : "HTTP " + std::to_string(status);
    return Fetched::kFailed;
  }
  *out = std::move(body.bytes);
  return Fetched::kOk;
}

}  // namespace

UpdateCheckResult CheckForNewerVersion(const UpdateTrust& trust, const std::string& runningVersion,
                                       const std::function<bool()>& keepGoing) {
  UpdateCheckResult r;
  std::string text, signature;
  // Adapts keepGoing to FetchHttps's byte-count callback; without keepGoing no callback is given
  // and no progress is asked.
  const std::function<bool(uint64_t)> asked = [&](uint64_t) { return keepGoing(); };
  const auto* told = keepGoing ? &asked : nullptr;
  Fetched fetched =
      FetchHttps(trust, trust.baseUrl + "control.inf", kMaxControlBytes, &text, &r.detail, told);
  if (fetched == Fetched::kOk)
    fetched = FetchHttps(trust, trust.baseUrl + "control.inf.sig", 64, &signature, &r.detail, told);
  if (fetched != Fetched::kOk) {
    r.status = fetched == Fetched::kNotHttps ? UpdateStatus::Invalid : UpdateStatus::NetworkError;
    return r;
  }
  // From here every failure means the answer itself is not acceptable.
  r.status = UpdateStatus::Invalid;
  // Nothing of the file is read before its signature holds.
  if (!VerifyEd25519(trust.publicKey, text, signature)) {
    r.detail = "signature does not verify";
    return r;
  }
  auto control = ParseUpdateControl(text, &r.detail);
  const auto running = ParseVersion(runningVersion);
  // An unparsable running version also ends as Invalid, leaving detail as ParseUpdateControl left
  // it.
  if (!control || !running) return r;
  r.control = std::move(*control);
  // Only a strictly newer version is offered; an equal one is NoUpdate.
  r.status = CompareVersions(r.control.version, *running) > 0 ? UpdateStatus::Available
                                                              : UpdateStatus::NoUpdate;
  return r;
}

namespace {

QString Placed(const std::string& programDir, const std::string& name) {
  // programDir is joined without a separator: "/opt/p/" and "x" give "/opt/p/x".
  return QFile::decodeName(QByteArray::fromStdString(programDir)) + QString::fromStdString(name);
}

// Moves the verified files into place: each first beside its place as "<place>.update",
// then, once all are there, the old files aside as "<place>.previous" and the new ones in by
// rename within their folder. A failure on any file puts back every file already moved, so
// the program is never a mix of two versions.
bool PlaceAll(const std::vector<std::pair<QString, QString>>& ready, std::string* why) {
  // place is the target, next its staged copy ("<place>.update"), previous the kept old file;
  // moved marks slots already swapped in.
  struct Slot {
    QByteArray place, next, previous;
    bool hadOld = false, moved = false;
  };
  std::vector<Slot> staged;
  // Removes every staged copy, for a failure before or after any swap.
  auto dropNext = [&] {
    for (const Slot& s : staged) ::unlink(s.next.constData());
  };
  for (const auto& [local, place] : ready) {
    Slot s;
    s.place = QFile::encodeName(place);
    s.next = s.place + ".update";
    s.previous = s.place + ".previous";
    struct stat old {};
    // lstat does not follow links, so a symbolic link at the place is refused as not a regular
    // file.
    if (::lstat(s.place.constData(), &old) == 0) {
      if (!S_ISREG(old.st_mode)) {
        dropNext();
        *why = "not a file: " + s.place.toStdString();
        return false;
      }
      s.hadOld = true;
    }
    QDir().mkpath(QFileInfo(place).absolutePath());
    QString failure;
    // The staged copy sits in the target's own folder, so the later rename stays on one file
    // system.
    if (!CopyFileChecked(local, QFile::decodeName(s.next), &failure)) {
      dropNext();
      *why = failure.toStdString();
      return false;
    }
    staged.push_back(std::move(s));
  }
  // Walks back in reverse over the swapped slots only: each gets its old file back, or loses the
  // new one when there was none.
  auto rollBack = [&] {
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
      if (!it->moved) continue;
      if (it->hadOld) {
        ::rename(it->previous.constData(), it->place.constData());
      } else {
        ::unlink(it->place.constData());
      }
    }
    dropNext();
  };
  for (Slot& s : staged) {
    ::unlink(s.previous.constData());
    // A hard link keeps the old file at its place until the rename replaces it; where the
    // folder has no links, the old file is renamed aside instead.
    if (s.hadOld && ::link(s.place.constData(), s.previous.constData()) != 0 &&
        ::rename(s.place.constData(), s.previous.constData()) != 0) {
      *why = "cannot keep the old " + s.place.toStdString();
      rollBack();
      return false;
    }
    if (::rename(s.next.constData(), s.place.constData()) != 0) {
      // This slot is not yet marked moved, so rollBack would skip it; its old file is put back
      // here.
      if (s.hadOld) ::rename(s.previous.constData(), s.place.constData());
      *why = "cannot place " + s.place.toStdString();
      rollBack();
      return false;
    }
    s.moved = true;
  }
  // Only after every file is in place are the kept old files removed.
  for (const Slot& s : staged) ::unlink(s.previous.constData());
  return true;
}

}  // namespace

InstallResult DownloadAndInstallUpdate(const UpdateTrust& trust, const UpdateControl& control,
                                       const std::string& programDir, std::string* why,
                                       const UpdateProgressFn& progress) {
  // Removed on every return by Cleanup, downloads included.
  const auto made = platform::CreatePrivateTempDirectory("update-");
  if (!made) {
    *why = "no private folder";
    return InstallResult::Failed;
  }
  struct Cleanup {
    QString path;
    ~Cleanup() { QDir(path).removeRecursively(); }
  } cleanup{QFile::decodeName(QByteArray::fromStdString(*made))};
  // A control file may name only files in this list, so a signed list cannot reach other paths.
  const auto& allowed = UpdatableFileNames();
  UpdateProgress state;
  for (const UpdateFile& f : control.files) state.totalSize += f.size;
  std::vector<std::pair<QString, QString>> ready;  // downloaded file -> place
  for (size_t i = 0; i < control.files.size(); ++i) {
    const UpdateFile& f = control.files[i];
    if (std::find(allowed.begin(), allowed.end(), f.name) == allowed.end()) {
      *why = "file not of this program";
      return InstallResult::Failed;
    }
    state.file = i;
    state.fileSize = f.size;
    state.fileDone = 0;
    const uint64_t before = state.totalDone;
    // Clamps to the file's size, so totalDone never runs past the sum of sizes.
    const std::function<bool(uint64_t)> told = [&](uint64_t done) {
      state.fileDone = std::min<uint64_t>(done, f.size);
      state.totalDone = before + state.fileDone;
      return !progress || progress(state);
    };
    std::string bytes;
    bool cancelled = false;
    // The announced size is the byte limit, so a larger answer fails during the download.
    if (FetchHttps(trust, trust.baseUrl + f.name, static_cast<size_t>(f.size), &bytes, why, &told,
                   &cancelled) != Fetched::kOk) {
      if (cancelled) {
        *why = "cancelled";
        return InstallResult::Cancelled;
      }
      return InstallResult::Failed;
    }
    // Both the exact size and the hash from the signed control file must match.
    if (bytes.size() != f.size || Sha256Of(bytes) != f.sha256) {
      *why = "size or SHA-256 of " + f.name + " differs";
      return InstallResult::Failed;
    }
    state.totalDone = before + f.size;
    // Named by index in the private folder, e.g. ".../3", so a file name never shapes the local
    // path.
    const QString local = cleanup.path + QStringLiteral("/") + QString::number(i);
    QFile out(local);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
            static_cast<qint64>(bytes.size()) ||
        !out.flush()) {
      *why = "cannot keep " + f.name;
      return InstallResult::Failed;
    }
    out.close();
    // The program keeps its execute bits.
    const QString place = Placed(programDir, f.name);
    struct stat old {};
    const bool html = f.name.size() > 5 && f.name.compare(f.name.size() - 5, 5, ".html") == 0;
    // An existing file keeps its permission bits; a new "manual.html" gets 0644, any other new
    // file 0755.
    const mode_t mode = ::stat(QFile::encodeName(place).constData(), &old) == 0
                            ? (old.st_mode & 0777)
                            : (html ? 0644 : 0755);
    ::chmod(QFile::encodeName(local).constData(), mode);
    ready.emplace_back(local, place);
  }
  // A last chance to stop after every download and before any program file changes.
  if (progress && !progress(state)) {
    *why = "cancelled";
    return InstallResult::Cancelled;
  }
  // Everything verified: now into place, all together or not at all.
  return PlaceAll(ready, why) ? InstallResult::Installed : InstallResult::Failed;
}

}  // namespace vesp::browser
