#include "browser/model/network/WebAddress.h"

namespace vesp::browser {

bool IsWebAddress(const QString& path) {
  const qsizetype scheme = path.indexOf(QStringLiteral("://"));
  if (scheme <= 0) return false;
  for (qsizetype i = 0; i < scheme; ++i) {
    const QChar c = path[i];
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'+' && c != u'-' && c != u'.') {
      return false;
    }
  }
  return true;
}

QString RemoveUserInfo(const QString& address) {
  if (!IsWebAddress(address)) return address;
  const qsizetype hostStart = address.indexOf(QStringLiteral("://")) + 3;
  // The user info runs to the last "@" before the path. A "?" or "#" typed unencoded into
  // a password must not end it early, or the rest of the password would be shown.
  qsizetype authorityEnd = address.indexOf(u'/', hostStart);
  if (authorityEnd < 0) authorityEnd = address.size();
  const qsizetype at = address.lastIndexOf(u'@', authorityEnd - 1);
  if (at < hostStart) return address;
  return address.left(hostStart) + address.mid(at + 1);
}

}  // namespace vesp::browser
