#include "raw_engine/source/http_source.h"

#include <optional>
#include <string>

#include "platform/password_bytes.h"
#include "platform/utf16.h"
#include "raw_engine/container/sector_crypto.h"
#include "raw_engine/source/curl_transport.h"
#include "raw_engine/source/http_address.h"

namespace VespRawDetail {

namespace {

// Byte reads of the remote file. Reads that fall on the unit grid go through the cache
// with read-ahead; others (a trailer at an odd offset) go out as exact ranges. A failed
// read is remembered: a container found in spite of one is not trusted (6060).
class RemoteBytes final : public vesp::crypto::ContainerByteReader, public ContainerBytes {
 public:
  RemoteBytes(RemoteSectorReader& reader, bool sizeKnown, uint64_t size)
      : reader_(reader), sizeKnown_(sizeKnown), size_(size) {}

  bool Length(uint64_t* length) override {
    // Without a known size there is no end of the file to find a trailer at.
    if (!sizeKnown_) return false;
    *length = size_;
    return true;
  }

  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    constexpr uint64_t kTrailer = vesp::crypto::kGlueTrailerLength;
    const bool trailer = sizeKnown_ && size_ >= kTrailer && offset == size_ - kTrailer;
    if (ReadExact(offset, length, static_cast<uint8_t*>(buffer))) return length;
    if (!trailer) failedRead_ = true;
    return 0;
  }

  bool ReadExact(uint64_t offset, size_t count, uint8_t* buffer) override {
    const size_t unit = kServedSectorBytes;
    if (offset >= reader_.Base() && (offset - reader_.Base()) % unit == 0 && count % unit == 0) {
      return reader_.ReadUnits((offset - reader_.Base()) / unit, count / unit, buffer);
    }
    return reader_.ReadBytes(offset, count, buffer);
  }

  bool FailedRead() const { return failedRead_; }

 private:
  RemoteSectorReader& reader_;
  bool sizeKnown_;
  uint64_t size_;
  bool failedRead_ = false;
};

}  // namespace

CVespVolumeHTTPSource::CVespVolumeHTTPSource(const char* address, const char* password,
                                             uint32_t offsetLow, uint32_t offsetHigh) {
  opened_.layout.containerStart = (uint64_t{offsetHigh} << 32) | offsetLow;
  openError_ = kOpenHttpSetup;
  if (address == nullptr || !EnsureCurlReady()) return;
  HttpAddress split;
  SplitHttpAddress(address, split);
  if (split.scheme == HttpScheme::kOther) return;
  transport_ = CurlTransport::Create(split);
  if (!transport_) return;
  const vesp::platform::SecretBytes p = vesp::platform::CopyPassword(password);
  if (!p.valid()) {
    openError_ = kOpenNoSourceMemory;
    return;
  }
  Open(p.data(), p.size());
}

CVespVolumeHTTPSource::CVespVolumeHTTPSource(const char16_t* address, const char16_t* password,
                                             uint32_t offsetLow, uint32_t offsetHigh) {
  opened_.layout.containerStart = (uint64_t{offsetHigh} << 32) | offsetLow;
  openError_ = kOpenHttpSetup;
  if (address == nullptr || !EnsureCurlReady()) return;
  const std::optional<std::string> utf8 = vesp::platform::Utf16ToUtf8(std::u16string_view(address));
  if (!utf8) return;
  // The whole address goes to the library, a login in it included: libcurl takes it from
  // the authority itself.
  HttpAddress whole;
  SplitHttpAddress(*utf8, whole);
  if (whole.scheme == HttpScheme::kOther) return;
  whole.url = *utf8;
  whole.credentials.clear();
  transport_ = CurlTransport::Create(whole);
  if (!transport_) return;
  const vesp::platform::SecretBytes p = vesp::platform::NarrowUtf16Password(password);
  if (!p.valid()) {
    openError_ = kOpenNoSourceMemory;
    return;
  }
  Open(p.data(), p.size());
}

CVespVolumeHTTPSource::CVespVolumeHTTPSource(std::unique_ptr<IHttpTransport> transport,
                                             const char* password)
    : transport_(std::move(transport)) {
  const vesp::platform::SecretBytes p = vesp::platform::CopyPassword(password);
  if (!p.valid() || !transport_) {
    openError_ = kOpenNoSourceMemory;
    return;
  }
  Open(p.data(), p.size());
}

CVespVolumeHTTPSource::~CVespVolumeHTTPSource() {
  reader_.reset();
  transport_.reset();
}

void CVespVolumeHTTPSource::Open(const uint8_t* password, size_t passwordLength) {
  OpenRemote(password, passwordLength);
  // The open's time ran out at whichever request it had reached: whatever that request's
  // failure made of it, the server did not answer in time.
  if (transport_->OpenTimeSpent()) {
    openError_ = kOpenHttpRequest;
    open_ = false;
  }
  transport_->OpenDone();
}

void CVespVolumeHTTPSource::OpenRemote(const uint8_t* password, size_t passwordLength) {
  const HttpHeadResult head = transport_->Head();
  if (head.error != 0) {
    openError_ = head.error;
    return;
  }
  remoteSizeKnown_ = head.lengthKnown;
  remoteSize_ = head.length;
  const uint64_t units =
      remoteSizeKnown_ ? remoteSize_ / kServedSectorBytes : RemoteSectorReader::kUnknownUnits;
  try {
    reader_ = std::make_unique<RemoteSectorReader>(*transport_, kServedSectorBytes);
  } catch (...) {
    openError_ = kOpenNoSourceMemory;
    return;
  }
  reader_->SetGrid(0, units);

  RemoteBytes bytes(*reader_, remoteSizeKnown_, remoteSize_);
  vesp::crypto::ContainerLocation where;
  if (!vesp::crypto::LocateContainer(bytes, &where)) {
    openError_ = kOpenNoHeader;
    return;
  }
  if (bytes.FailedRead()) {
    openError_ = kOpenHttpRead;
    return;
  }
  // From here on sector k of the remote file is the one at the container's own 512-byte
  // grid, so a container that starts at an odd byte is read sector by sector as well.
  const uint64_t base = where.start % kServedSectorBytes;
  reader_->SetGrid(base, remoteSizeKnown_ ? (remoteSize_ - base) / kServedSectorBytes
                                          : RemoteSectorReader::kUnknownUnits);
  openError_ = OpenLocatedContainer(bytes, where, password, passwordLength, false, opened_);
  if (openError_ != kOpenOk) return;
  sectorSize_ = opened_.sectorSize;
  open_ = true;
}

bool CVespVolumeHTTPSource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
  if (!open_ || sectorSize_ != kServedSectorBytes) return false;
  if (uint64_t{first} + count > opened_.sectorCount) return false;
  uint64_t position = 0;
  if (!opened_.layout.PositionOfPlainByte(uint64_t{first} * kServedSectorBytes, position))
    return false;
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t unit = (position - reader_->Base()) / kServedSectorBytes;
  if (!reader_->ReadUnits(unit, count, out)) return false;
  return !opened_.key || DecryptAt(opened_, position, out, count);
}

}  // namespace VespRawDetail
