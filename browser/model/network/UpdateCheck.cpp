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

struct Body {
  std::string bytes;
  size_t limit = 0;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t n = size * count;
  if (b->bytes.size() + n > b->limit) return 0;  // ends the transfer: more than announced
  b->bytes.append(data, n);
  return n;
}

// A GET over HTTPS only (redirects too); false on any failure or answer other than 200.
bool FetchHttps(const UpdateTrust& trust, const std::string& url, size_t limit, std::string* out,
                std::string* why) {
  if (url.rfind("https://", 0) != 0) {
    *why = "not https";
    return false;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return false;
  Body body;
  body.limit = limit;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, trust.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, trust.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, trust.stallSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, trust.totalSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    *why = rc != CURLE_OK ? curl_easy_strerror(rc) : "HTTP " + std::to_string(status);
    return false;
  }
  *out = std::move(body.bytes);
  return true;
}

}  // namespace

UpdateCheckResult CheckForNewerVersion(const UpdateTrust& trust,
                                       const std::string& runningVersion) {
  UpdateCheckResult r;
  std::string text, signature;
  if (!FetchHttps(trust, trust.baseUrl + "control.inf", kMaxControlBytes, &text, &r.detail) ||
      !FetchHttps(trust, trust.baseUrl + "control.inf.sig", 64, &signature, &r.detail)) {
    r.status = r.detail == "not https" ? UpdateStatus::Invalid : UpdateStatus::NetworkError;
    return r;
  }
  r.status = UpdateStatus::Invalid;
  // Nothing of the file is read before its signature holds.
  if (!VerifyEd25519(trust.publicKey, text, signature)) {
    r.detail = "signature does not verify";
    return r;
  }
  auto control = ParseUpdateControl(text, &r.detail);
  const auto running = ParseVersion(runningVersion);
  if (!control || !running) return r;
  r.control = std::move(*control);
  r.status = CompareVersions(r.control.version, *running) > 0 ? UpdateStatus::Available
                                                              : UpdateStatus::NoUpdate;
  return r;
}

bool DownloadAndInstallUpdate(const UpdateTrust& trust, const UpdateControl& control,
                              const std::string& programDir, std::string* why) {
  const auto made = platform::CreatePrivateTempDirectory("update-");
  if (!made) {
    *why = "no private folder";
    return false;
  }
  struct Cleanup {
    QString path;
    ~Cleanup() { QDir(path).removeRecursively(); }
  } cleanup{QFile::decodeName(QByteArray::fromStdString(*made))};
  const auto& allowed = UpdatableFileNames();
  std::vector<std::pair<QString, QString>> ready;  // downloaded file -> place
  for (size_t i = 0; i < control.files.size(); ++i) {
    const UpdateFile& f = control.files[i];
    if (std::find(allowed.begin(), allowed.end(), f.name) == allowed.end()) {
      *why = "file not of this program";
      return false;
    }
    std::string bytes;
    if (!FetchHttps(trust, trust.baseUrl + f.name, static_cast<size_t>(f.size), &bytes, why))
      return false;
    if (bytes.size() != f.size || Sha256Of(bytes) != f.sha256) {
      *why = "size or SHA-256 of " + f.name + " differs";
      return false;
    }
    const QString local = cleanup.path + QStringLiteral("/") + QString::number(i);
    QFile out(local);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
            static_cast<qint64>(bytes.size()) ||
        !out.flush()) {
      *why = "cannot keep " + f.name;
      return false;
    }
    out.close();
    // The program keeps its execute bits.
    const QString place =
        QFile::decodeName(QByteArray::fromStdString(programDir)) + QString::fromStdString(f.name);
    struct stat old {};
    const bool html = f.name.size() > 5 && f.name.compare(f.name.size() - 5, 5, ".html") == 0;
    const mode_t mode = ::stat(QFile::encodeName(place).constData(), &old) == 0
                            ? (old.st_mode & 0777)
                            : (html ? 0644 : 0755);
    ::chmod(QFile::encodeName(local).constData(), mode);
    ready.emplace_back(local, place);
  }
  // Everything verified: now into place, each file whole or not at all.
  QString failure;
  for (const auto& [local, place] : ready) {
    QDir().mkpath(QFileInfo(place).absolutePath());
    if (!CopyFileChecked(local, place, &failure)) {
      *why = failure.toStdString();
      return false;
    }
  }
  return true;
}

}  // namespace vesp::browser
