/*
 * Handles volume paths whose components are joined by a backslash, with empty text for the root.
 * The helpers join and split paths, compare them component by component without regard to case,
 * rebase them under a new prefix, and split entry names at the last dot. The root has zero
 * components, so every path is at or below it. Components caps a split at kMaxComponents.
 */
#include "browser/model/base/VolumePath.h"

#include <QStringList>

#include <algorithm>

namespace vesp::browser {

namespace {
// Bound of the components of one path; deeper than any FAT path can be.
constexpr qsizetype kMaxComponents = 4096;

QStringList Components(const QString& path) {
  if (path.isEmpty()) return {};
  QStringList parts = path.split(QLatin1Char('\\'));
  // Paths deeper than the bound are compared on their first 4096 components only.
  if (parts.size() > kMaxComponents) parts = parts.mid(0, kMaxComponents);
  return parts;
}

}  // namespace

QString JoinPath(const QString& folder, const QString& name) {
  if (name.isEmpty()) return folder;
  if (folder.isEmpty()) return name;
  // An empty folder (the root) gives the name alone; "a\\" and "b" give "a\\b" without a doubled
  // separator.
  if (folder.endsWith(QLatin1Char('\\'))) return folder + name;
  return folder + QLatin1Char('\\') + name;
}

PathSplit SplitFirstComponent(const QString& path) {
  const qsizetype at = path.indexOf(QLatin1Char('\\'));
  if (at < 0) return {path, QString()};
  // "a\\b\\c" gives "a" and "b\\c"; without a separator the whole path is the first part and the
  // rest is empty.
  return {path.left(at), path.mid(at + 1)};
}

PathSplit SplitLastComponent(const QString& path) {
  const qsizetype at = path.lastIndexOf(QLatin1Char('\\'));
  // Without a separator the parent is the root (empty) and the whole path is the name.
  if (at < 0) return {QString(), path};
  return {path.left(at), path.mid(at + 1)};
}

bool IsSameOrBelowPath(const QString& path, const QString& ancestor) {
  const QStringList p = Components(path), a = Components(ancestor);
  if (a.size() > p.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    // Whole components are compared, so "Docs2\\x" is not below "docs" although it starts with
    // those letters.
    if (p[i].compare(a[i], Qt::CaseInsensitive) != 0) return false;
  }
  return true;
}

bool IsSamePath(const QString& a, const QString& b) {
  const QStringList x = Components(a), y = Components(b);
  if (x.size() != y.size()) return false;
  for (qsizetype i = 0; i < x.size(); ++i) {
    if (x[i].compare(y[i], Qt::CaseInsensitive) != 0) return false;
  }
  return true;
}

QString RebasePath(const QString& path, const QString& oldPrefix, const QString& newPrefix) {
  if (!IsSameOrBelowPath(path, oldPrefix)) return path;
  // RebasePath("a\\b\\c", "A", "x") gives "x\\b\\c"; an empty newPrefix gives "b\\c".
  const QStringList rest = Components(path).mid(Components(oldPrefix).size());
  QString result = newPrefix;
  for (const QString& part : rest) result = JoinPath(result, part);
  return result;
}

NameSplit SplitNameExt(const QString& name) {
  // Only the last dot splits: "a.tar.gz" gives "a.tar" and "gz", ".x" an empty base.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return {name, QString()};
  return {name.left(dot), name.mid(dot + 1)};
}

QString JoinNameExt(const QString& base, const QString& extension) {
  // An empty extension adds no dot, so "a." split and joined again comes back as "a".
  if (extension.isEmpty()) return base;
  return base + QLatin1Char('.') + extension;
}

QString FileNamePart(const QString& path) {
  qsizetype at = -1;
  for (QChar sep : {QLatin1Char('\\'), QLatin1Char('/'), QLatin1Char(':')}) {
    at = std::max(at, path.lastIndexOf(sep));
  }
  return path.mid(at + 1);
}

}  // namespace vesp::browser
