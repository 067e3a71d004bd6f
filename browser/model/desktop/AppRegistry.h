// TTarnwillowRegisterer: the per-user list of the maker's applications, kept in the
// key-value store that stands in for the registry ("Center/<program>/<value>").
#pragma once

#include "platform/kv_store.h"

#include <QString>
#include <QStringList>

namespace vesp::browser {

class TTarnwillowRegisterer {
 public:
  explicit TTarnwillowRegisterer(const platform::KvStore& store);

  // Writes the entry of fileName; a name the store cannot hold is skipped without a message.
  static bool RegisterApp(const platform::KvStore& store, const QString& fileName,
                          const QString& mutexName, const QString& parameter);

  QStringList appNames, locations, mutexNames, parameters;

 private:
  void ReadRegisteredApps(const platform::KvStore& store);
};

}  // namespace vesp::browser
