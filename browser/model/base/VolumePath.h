// Volume paths and entry names: components joined by "\\", no leading backslash, empty
// for the root; compared without regard to case, as the container does. The bottom of
// browser/model: every room may use it, it uses none.
#pragma once

#include <QString>

namespace vesp::browser {

QString JoinPath(const QString& folder, const QString& name);
struct PathSplit {
  QString first;  // first component, or the parent for SplitLastComponent
  QString rest;   // the rest, or the last component for SplitLastComponent
};
PathSplit SplitFirstComponent(const QString& path);
PathSplit SplitLastComponent(const QString& path);

// Paths compared component by component, ignoring case as FAT does: true when path is
// ancestor itself or lies below it.
bool IsSameOrBelowPath(const QString& path, const QString& ancestor);
bool IsSamePath(const QString& a, const QString& b);
// path with its leading components oldPrefix replaced by newPrefix; path itself when it
// does not lie at or below oldPrefix.
QString RebasePath(const QString& path, const QString& oldPrefix, const QString& newPrefix);

// Entry names.
struct NameSplit {
  QString base;
  QString extension;
};
NameSplit SplitNameExt(const QString& name);
QString JoinNameExt(const QString& base, const QString& extension);

// The file-name part of a path or web address: the text after the last "\\", "/" or ":".
QString FileNamePart(const QString& path);

}  // namespace vesp::browser
