// What the browser's benchmarks share: the best of a few timed rounds, and the big file
// they move.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>

namespace vesp::browser::bench {

// The shortest of `rounds` runs of `f` in seconds; -1 as soon as one run fails (answers < 0).
inline double Best(int rounds, const std::function<double()>& f) {
  double best = -1;
  for (int i = 0; i < rounds; ++i) {
    const double s = f();
    if (s < 0) return -1;
    if (best < 0 || s < best) best = s;
  }
  return best;
}

// A file of `mib` MiB whose every MiB differs in its first bytes, so no block repeats.
inline bool WritePatternFile(const QString& path, int mib) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  QByteArray block(1 << 20, 'x');
  for (int i = 0; i < mib; ++i) {
    block[i % block.size()] = char(i);
    if (f.write(block) != block.size()) return false;
  }
  return true;
}

}  // namespace vesp::browser::bench
