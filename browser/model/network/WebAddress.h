// Web addresses of containers: the engine gets an address as typed, with any credentials
// in it; everything the user sees shows it without its user info.
#pragma once

#include <QString>

namespace vesp::browser {

// "http://user:secret@host/x.twl" becomes "http://host/x.twl"; other text stays as it is.
QString RemoveUserInfo(const QString& address);

// True for an address with a scheme ("http://", "https://", ...), false for a file path.
bool IsWebAddress(const QString& path);

}  // namespace vesp::browser
