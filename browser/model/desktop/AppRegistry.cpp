/*
 * Keeps a per-user list of programs in the key-value store under "Center/<program>/<value>" keys.
 * RegisterApp writes four values named after the file's complete base name. The constructor reads
 * back every folder under Center whose name, mutex and location all read. It appends them to four
 * public lists at the same index.
 */
#include "browser/model/desktop/AppRegistry.h"

#include <QDir>
#include <QFileInfo>

namespace vesp::browser {
namespace {

const char kCenter[] = "Center/";

std::string KeyOf(const QString& program, const char* value) {
  return (QString::fromLatin1(kCenter) + program + QLatin1Char('/') + QLatin1String(value))
      .toStdString();
}

}  // namespace

TTarnwillowRegisterer::TTarnwillowRegisterer(const platform::KvStore& store) {
  ReadRegisteredApps(store);
}

bool TTarnwillowRegisterer::RegisterApp(const platform::KvStore& store, const QString& fileName,
                                        const QString& mutexName, const QString& parameter) {
  const QString program = QFileInfo(fileName).completeBaseName();
  // The program name is checked as part of a key before anything is written.
  if (program.isEmpty() || !platform::KvStore::IsValidKey(KeyOf(program, "Appname"))) return false;
  bool ok = store.Write(KeyOf(program, "Appname"), program.toStdString());
  // ok is placed last so every write is still tried after one fails; the result is false if any
  // failed.
  ok = store.Write(KeyOf(program, "Location"), fileName.toStdString()) && ok;
  ok = store.Write(KeyOf(program, "Mutex"), mutexName.toStdString()) && ok;
  ok = store.Write(KeyOf(program, "Param"), parameter.toStdString()) && ok;
  return ok;
}

void TTarnwillowRegisterer::ReadRegisteredApps(const platform::KvStore& store) {
  const QDir center(QString::fromStdString(store.root()) + QLatin1Char('/') +
                    QString::fromLatin1(kCenter));
  // Without a Center folder the four lists stay empty.
  if (!center.exists()) return;
  // Program folders are taken in name order, so the list order is stable between runs.
  for (const QString& program : center.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    if (!platform::KvStore::IsValidKey(KeyOf(program, "Appname"))) continue;
    const auto name = store.Read(KeyOf(program, "Appname"));
    const auto mutex = store.Read(KeyOf(program, "Mutex"));
    const auto location = store.Read(KeyOf(program, "Location"));
    // An entry missing any of the three values is skipped whole, keeping the four lists aligned.
    if (!name || !mutex || !location) continue;
    const auto param = store.Read(KeyOf(program, "Param"));
    appNames << QString::fromStdString(*name);
    locations << QString::fromStdString(*location);
    mutexNames << QString::fromStdString(*mutex);
    // A missing Param is filled with "###" so the lists keep equal lengths.
    parameters << (param ? QString::fromStdString(*param) : QStringLiteral("###"));
  }
}

}  // namespace vesp::browser
