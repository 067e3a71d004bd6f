// The portable copies of the program: the USB copy (program, engines, help and settings
// into a chosen folder) and the U3 installation package (a zip built from a template,
// with a program copy that carries the U3 marker). Every file is written to a temporary
// name, synced, checked by size and renamed; a failed file makes the whole action fail.
#pragma once

#include "browser/model/desktop/Settings.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace vesp::browser {

struct PortableSources {
  QString programFile;  // the running program
  QString programDir;   // its folder, with a trailing "/"
  QString configFile;   // the current settings file
  // The settings as the program would save them now, asked on the window thread when a
  // copy starts; a copy made before the first save gets these instead of the file.
  std::function<SettingsDocument()> currentSettings;
  SettingsDocument settingsNow;  // what currentSettings gave at the start of the copy
};

// Puts the settings file at target: the file as saved, or, when none is saved yet, the
// settings of the moment. False, with the reason, when neither can be written.
bool CopySettingsFile(const PortableSources& from, const QString& target, QString* failure);

// Beside the program, in the order they are copied: both engine libraries, then the help
// (its start page, a path below the program folder).
QStringList PortableEngineFiles();
QString PortableHelpFile();
QStringList PortableCompanionFiles();  // the engines, then the help

// Copies source over target through "<target>.tmp": write, fsync, size check, rename.
// appendMarker adds the four U3 marker bytes after the content.
bool CopyFileChecked(const QString& source, const QString& target, QString* failure,
                     bool appendMarker = false);

// True when folder is the program's own folder (the same directory, under any name).
bool IsProgramFolder(const QString& folder, const QString& programDir);

struct UsbProgress {
  int percent = 0;
  QString statusText;  // "Initialisiere", "Erzeuge", "Finalisiere"
  QString currentFile;
};

enum class PortableResult { Done, Cancelled, Failed };

// report is called before each step and after each file; false stops the copy.
PortableResult CopyForUsb(const PortableSources& from, const QString& targetFolder,
                          const std::function<bool(const UsbProgress&)>& report, QString* failure);

// Builds the U3 package at packageFile from the templates in the program folder
// ("U3/u3raw.raw", an archive, and "U3/raw.u3i", a text in which every "XXXXXXXX" names
// the program), in a private temporary folder that is removed afterwards. percentDone, when
// set, hears the archive's total progress (0 to 100) while it is written.
PortableResult BuildU3Package(const PortableSources& from, const QString& packageFile,
                              QString* failure,
                              const std::function<void(int percent)>& percentDone = {});

// The name the program has inside the package.
QString U3ProgramName();

// The volume serial of a drive's root folder: drive letter L (either case) is the mount
// folder <runtime folder>/L, and the serial is the system's identifier of the file system
// mounted there. For a letter that names no ready drive (not A to Z, nothing mounted):
// "Invalid drive letter or no disk in drive: L:\".
QString VolumeSerialText(QChar letter);
// A serial as that text gives it: two groups of four upper-case hexadecimal digits, high
// word first, joined by "-".
QString FormatVolumeSerial(uint32_t serial);

}  // namespace vesp::browser
