/*
 * Turns the two engines' numeric results into texts for the user. The driverless engine's
 * last-error codes go through a switch to fixed English sentences, with one catch-all for any
 * other value. The driver engine's statuses are looked up in a table that is built once and shared
 * by every later call. The status number is always appended, so even an unmapped status gives
 * something to show. A separate helper prints the engines' date fields as day.month.year
 * hour:minute text, and no function keeps state apart from that table.
 */
#include "browser/model/engines/EngineTexts.h"

#include "driver_engine/include/TWLEngineStatus.h"
#include "raw_engine/include/TWLRawStatus.h"

#include <cstdio>
#include <map>

namespace vesp::browser {

// Each case returns a literal, so the text never depends on an earlier call, and the code number
// itself is never part of the result, unlike in EngineErrorText.
QString RawEngineErrorText(int32_t code) {
  switch (code) {
    case TWL_ERROR_OUT_OF_MEMORY:
      return QStringLiteral("Not enought memory to complete this operation.");
    case TWL_ERROR_CHAIN_SIZE_MISMATCH:
      return QStringLiteral("File broken: cluster count and file size do not match.");
    case TWL_ERROR_NAME_EXISTS:
      return QStringLiteral("File already exists.");
    case TWL_ERROR_DISK_IO:
      return QStringLiteral("Disk I/O error.");
    case TWL_ERROR_INVALID_NAME:
      return QStringLiteral("Invalid file name.");
    case TWL_ERROR_INVALID_ARGUMENT:
      return QStringLiteral("Invalid arguments in VespRaw library call.");
    case TWL_ERROR_VOLUME_FULL:
      return QStringLiteral("Not enought free space.");
    case TWL_ERROR_FAT_CORRUPT:
      return QStringLiteral("FAT structure corrupt.");
    case TWL_ERROR_IMAGE_TOO_SMALL:
      return QStringLiteral(
          "Minimal cluster count for FAT32 image is 65525. Image file too small.");
    case TWL_ERROR_NOT_FOUND:
      return QStringLiteral("File not found.");
    case TWL_ERROR_FILE_TOO_LARGE:
      return QStringLiteral("Size exceedes allowed maximum of 4 Gb");
    case TWL_ERROR_NO_FREE_SPACE:
      return QStringLiteral("Not enough free space available.");
    // Any code not named by a case above lands here, so callers always get a non-empty string.
    default:
      return QStringLiteral("Unknown Errorcode.");
  }
}

namespace {

// A function-local static is built on first use, and the language makes that first initialisation
// happen once even when threads race. Every call returns a reference to the same map.
const std::map<int32_t, QString>& EngineStatusTexts() {
  // Some entries hold "%d" placeholders that EngineErrorText fills with the status number, some
  // hold tab or CR LF breaks, and the drive-busy text holds HTML tags. The two
  // driver-not-answering statuses share one sentence, as do the two volume-information ones.
  static const std::map<int32_t, QString> kTexts = {
      {TWL_STATUS_GENERAL_FAILURE, QStringLiteral("Allgemeiner Fehler")},
      {TWL_STATUS_OK, QStringLiteral("Kein Fehler")},
      {TWL_STATUS_REQUEST_FAILED, QStringLiteral("Betriebssystemspezifischer Fehler")},
      {TWL_STATUS_NO_MEMORY, QStringLiteral("Nicht genügend Arbeitsspeicher")},
      {TWL_STATUS_WRONG_PASSWORD, QStringLiteral("Fehlerhaftes Passwort")},
      {TWL_STATUS_UNSUPPORTED_HEADER,
       QStringLiteral("Falsches Laufwerksformat. Eventuell ist die Trägerdatei korrupt oder "
                      "wurde manipuliert!")},
      {TWL_STATUS_BAD_DRIVE_LETTER, QStringLiteral("Fehlerhafter Laufwerksbuchstabe")},
      {TWL_STATUS_NOT_FOUND, QStringLiteral("Laufwerk nicht gefunden")},
      {TWL_STATUS_DRIVE_BUSY,
       QStringLiteral("Auf dem Laufwerk sind noch <b>Dateien geöffnet</b>. Schließen Sie alle "
                      "Anwendungen, die auf das geladene Laufwerk zugreifen. Oft blockiert "
                      "auch ein Fenster des <b>Windows Explorers</b> (<i>oder alternativer "
                      "Dateimanager</i>) das Laufwerk. Alternativ können Sie das Schließen "
                      "mit <b>Notaus</b> erzwingen.")},
      {TWL_STATUS_BAD_DRIVE_SIZE, QStringLiteral("Fehlerhafte Laufwerksgröße")},
      {TWL_STATUS_COMPRESSED,
       QStringLiteral("Tarnwillow Vesp Laufwerke mit NTFS Kompression werden nicht "
                      "unterstützt.")},
      {TWL_STATUS_DRIVER_TOO_OLD, QStringLiteral("Fehlerhafte Treiberversion")},
      {TWL_STATUS_DRIVER_NOT_ANSWERING,
       QStringLiteral("Treiber antwortet nicht. Wahrscheinlich ist der Treiber nicht richtig "
                      "installiert. Führen Sie die Tarnwillow Installation erneut aus")},
      {TWL_STATUS_DRIVER_OBJECTS_MISSING,
       QStringLiteral("Treiber antwortet nicht. Wahrscheinlich ist der Treiber nicht richtig "
                      "installiert. Führen Sie die Tarnwillow Installation erneut aus")},
      {TWL_STATUS_ALREADY_MOUNTED, QStringLiteral("Das Laufwerk ist bereits geladen")},
      {TWL_STATUS_MOUNT_FAILED,
       QStringLiteral("Fehler beim Versuch exklusiv auf die Datei oder Partition "
                      "zuzugreifen!\r\n\r\nBitte schließen Sie alle Anwendungen die die Datei "
                      "nutzen und alle Explorerfenster die den Inhalt eines Ordners anzeigen, "
                      "welcher die Datei enthält.\r\nHaben Sie versucht, auf eine Vesp "
                      "Partition zuzugreifen, stellen Sie bitte sicher, dass die Partition in "
                      "Computerverwaltung - Datenträgerverwaltung keinen Laufwerksbuchstaben "
                      "besitzt!")},
      {TWL_STATUS_ACCESS_DENIED,
       QStringLiteral("Zugriff verweigert. Eventuell verfügen Sie nicht über die nötigen "
                      "Zugriffsrechte")},
      {TWL_STATUS_READ_ONLY_KEY,
       QStringLiteral("Sie versuchen mit einem Schlüssel der nur Leserechte hat, schreibend "
                      "auf Daten zuzugreifen!")},
      {TWL_STATUS_BAD_SIZE, QStringLiteral("Ungültige Wahl der Laufwerksgröße")},
      {TWL_STATUS_BAD_PATH, QStringLiteral("Fehlerhafte Pfadangabe")},
      {TWL_STATUS_PASSWORD_LENGTH, QStringLiteral("Fehlerhafte Passwortlänge")},
      {TWL_STATUS_NOT_A_PARTITION,
       QStringLiteral("Es handelt sich nicht um eine physikalische Partition")},
      {TWL_STATUS_CONTAINER_IN_USE,
       QStringLiteral("Device oder Datei wird durch anderen Prozess benutzt")},
      {TWL_STATUS_PARTITION_TOO_LARGE,
       QStringLiteral("Die Partition ist zu groß und wird nicht unterstützt")},
      {TWL_STATUS_EXTENDED_PARTITION,
       QStringLiteral("Erweiterte Partitionen werden nicht unterstützt")},
      {TWL_STATUS_PARTITION_SIZE,
       QStringLiteral("Größe kann nicht ermittelt werden. Eventuell haben Sie keinen "
                      "Datenträger eingelegt.")},
      {TWL_STATUS_PARTITION_PRESENT, QStringLiteral("Physische Partition vorhanden")},
      {TWL_STATUS_PARTITION_UNAVAILABLE,
       QStringLiteral("Physische Partition nicht vorhanden oder nicht verfügbar")},
      {TWL_STATUS_SYMLINK_FAILED, QStringLiteral("Symbolic Link Error")},
      {TWL_STATUS_ADMIN_REQUIRED,
       QStringLiteral("Für diese Aktion sind Administratorrechte erforderlich!")},
      {TWL_STATUS_SERVICE_INIT_FAILED,
       QStringLiteral("Dynamisches Öffnen des Treibers fehlgeschlagen!")},
      {TWL_STATUS_DRIVER_LOAD_FAILED,
       QStringLiteral("Dynamisches Laden des Treibers fehlgeschlagen!")},
      {TWL_STATUS_ELEVATION_NEEDED,
       QStringLiteral("Unter Vista und höher benötigt die Anwendung Administratorrechte!\r\n"
                      "Starten Sie die Anwendung aus dem Kontextmenü mit \"Als Administrator "
                      "ausführen\"!.")},
      {TWL_STATUS_MISSING_ARGUMENT, QStringLiteral("Fehler bei Parameterübergabe")},
      {TWL_STATUS_BUFFER_TOO_SMALL, QStringLiteral("Übergebener Puffer ungültig")},
      {TWL_STATUS_OUT_OF_RANGE, QStringLiteral("Parameter verletzt Werteintervall")},
      {TWL_STATUS_CANCELLED, QStringLiteral("Abbruch durch Nutzer")},
      {TWL_STATUS_ENTRY_POINT_MISSING,
       QStringLiteral("Eintrittspunkte in externer Bibliothek nicht gefunden")},
      {TWL_STATUS_NOT_SUPPORTED,
       QStringLiteral("Funktion wird nicht durch das Betriebssystem unterstützt")},
      {TWL_STATUS_FILE_REQUIRED,
       QStringLiteral("Es darf kein Device übergeben werden. Datei nötig")},
      {TWL_STATUS_QUICK_FORMAT_FAILED,
       QStringLiteral("QuickFormat konnten nicht ausgeführt werden!")},
      {TWL_STATUS_VOLUME_INFO_FAILED,
       QStringLiteral("Kann keine Informationen über das Volume ermitteln")},
      {TWL_STATUS_FORMAT_LIBRARY_MISSING,
       QStringLiteral("Notwendige Systembibliothek nicht gefunden")},
      {TWL_STATUS_FORMAT_FAILED, QStringLiteral("Formatieren mit Fehlern beendet")},
      {TWL_STATUS_VOLUME_QUERY_FAILED,
       QStringLiteral("Kann keine Informationen über das Volume ermitteln")},
      {TWL_STATUS_FREE_SPACE_FAILED, QStringLiteral("Kann freien Speicher nicht ermitteln")},
      {TWL_STATUS_FORMATTED_INFO_FAILED,
       QStringLiteral("Kann nach Formatieren keine Informationen über Volume abrufen")},
      {TWL_STATUS_FORMATTED_SPACE_FAILED,
       QStringLiteral("Kann freien Speicher nach Formatieren nicht ermitteln")},
      {TWL_STATUS_DISMOUNT_FAILED, QStringLiteral("Kann Dismount für Volume nicht durchführen")},
      {TWL_STATUS_VERSION_2,
       QStringLiteral("Für diese Aktion benötigen Sie ein Laufwerk, welches mindestens mit "
                      "Version 5 erstellt wurde.")},
      {TWL_STATUS_NOT_VERSION_6,
       QStringLiteral("Für diese Aktion benötigen Sie ein Laufwerk, welches mit Version 6 "
                      "erstellt wurde.")},
      {TWL_STATUS_BAD_URL, QStringLiteral("URL hat falsches Format Code:%d")},
      {TWL_STATUS_HOST_NAME_TOO_LONG,
       QStringLiteral("Länge des Hostnamens überschreitet das Maximum Code:%d")},
      {TWL_STATUS_SOCKET_STARTUP_FAILED, QStringLiteral("WSAStartup Error Code:%d")},
      {TWL_STATUS_HOST_UNRESOLVED, QStringLiteral("Hostname kann nicht aufgelöst werden Code:%d")},
      {TWL_STATUS_GLUE_FRONT_MISSING,
       QStringLiteral("Mobiles Vesp Laufwerk - Frontdatei nicht gefunden")},
      {TWL_STATUS_GLUE_BACK_MISSING,
       QStringLiteral("Mobiles Vesp Laufwerk - Backdatei nicht gefunden")},
      {TWL_STATUS_GLUE_TARGET_FAILED,
       QStringLiteral("Fehler beim Erstellen des Mobilen Vesp Laufwerks Code:%d")},
      {TWL_STATUS_RESTORE_WRITE_FAILED,
       QStringLiteral("Kann Sicherung nicht zurückschreiben. Ggf. besitzen Sie keine "
                      "Schreibrechte für die Datei oder Sie ist bereits geöffnet!"
                      "\tFehlernummer %d")},
      {TWL_STATUS_HEADER_WRITE_FAILED, QStringLiteral("Kann Header des Laufwerks nicht schreiben")},
      {TWL_STATUS_NO_ENTROPY, QStringLiteral("Entropie-Pool kann nicht genutzt werden.")},
      {TWL_STATUS_NOT_EXPANDABLE,
       QStringLiteral("Kann kein Wachsendes Laufwerk erstellen. Mögliche Ursache: Ziel kein "
                      "NTFS, zu wnig Speicherplatz oder Rechte des Nutzers unzureichend")},
  };
  // The static map lives until the program exits, so the returned reference stays valid for every
  // caller.
  return kTexts;
}

}  // namespace

// Example: a status of 12345 with no entry gives "Fehlercode 12345", while TWL_STATUS_BAD_URL
// gives "URL hat falsches Format Code:n - Fehlercode n", n being that status's value.
QString EngineErrorText(int32_t status) {
  // Built first because both outcomes end in it; a negative status keeps its sign, so -3 gives
  // "Fehlercode -3".
  const QString code = QStringLiteral("Fehlercode %1").arg(status);
  const auto& texts = EngineStatusTexts();
  const auto it = texts.find(status);
  // A status without an entry gets only the code text, never an empty string.
  if (it == texts.end()) return code;
  // A local copy, so the replacement below leaves the table's entry unchanged for later calls.
  QString text = it->second;
  // Every "%d" is replaced, not only the first, so such results show the status twice; texts
  // without one pass unchanged.
  text.replace(QStringLiteral("%d"), QString::number(status));
  return text + QStringLiteral(" - ") + code;
}

// Widths are minimums, so a year above 9999 prints all its digits. Even five negative ten-digit
// values give at most 59 characters, which the 64-byte buffer holds without truncation.
QString FormatEngineDateTime(int year, int month, int day, int hour, int minute) {
  char buffer[64];
  // Only the day is padded with a blank, the rest with zeros: day 12, month 11, year 987, hour 9
  // and minute 5 give "12.11.0987 09:05".
  std::snprintf(buffer, sizeof buffer, "%2d.%02d.%04d %02d:%02d", day, month, year, hour, minute);
  // The output holds only ASCII digits, dots, a blank, a colon and minus signs, so Latin-1
  // decoding reproduces it exactly.
  return QString::fromLatin1(buffer);
}

}  // namespace vesp::browser
