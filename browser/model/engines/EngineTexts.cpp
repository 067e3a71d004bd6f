#include "browser/model/engines/EngineTexts.h"

#include <cstdio>
#include <map>

namespace vesp::browser {

QString RawEngineErrorText(int32_t code) {
  switch (code) {
    case 1:
      return QStringLiteral("Not enought memory to complete this operation.");
    case 2:
      return QStringLiteral("File broken: cluster count and file size do not match.");
    case 4:
      return QStringLiteral("File already exists.");
    case 5:
      return QStringLiteral("Disk I/O error.");
    case 6:
      return QStringLiteral("Invalid file name.");
    case 7:
      return QStringLiteral("Invalid arguments in VespRaw library call.");
    case 8:
      return QStringLiteral("Not enought free space.");
    case 9:
      return QStringLiteral("FAT structure corrupt.");
    case 10:
      return QStringLiteral(
          "Minimal cluster count for FAT32 image is 65525. Image file too small.");
    case 12:
      return QStringLiteral("File not found.");
    case 100:
      return QStringLiteral("Size exceedes allowed maximum of 4 Gb");
    case 101:
      return QStringLiteral("Not enough free space available.");
    default:
      return QStringLiteral("Unknown Errorcode.");
  }
}

namespace {

const std::map<int32_t, QString>& EngineStatusTexts() {
  static const std::map<int32_t, QString> kTexts = {
      {-99, QStringLiteral("Allgemeiner Fehler")},
      {0, QStringLiteral("Kein Fehler")},
      {1, QStringLiteral("Betriebssystemspezifischer Fehler")},
      {2, QStringLiteral("Nicht genügend Arbeitsspeicher")},
      {3, QStringLiteral("Fehlerhaftes Passwort")},
      {4, QStringLiteral("Falsches Laufwerksformat. Eventuell ist die Trägerdatei korrupt oder "
                         "wurde manipuliert!")},
      {5, QStringLiteral("Fehlerhafter Laufwerksbuchstabe")},
      {6, QStringLiteral("Laufwerk nicht gefunden")},
      {7, QStringLiteral("Auf dem Laufwerk sind noch <b>Dateien geöffnet</b>. Schließen Sie alle "
                         "Anwendungen, die auf das geladene Laufwerk zugreifen. Oft blockiert "
                         "auch ein Fenster des <b>Windows Explorers</b> (<i>oder alternativer "
                         "Dateimanager</i>) das Laufwerk. Alternativ können Sie das Schließen "
                         "mit <b>Notaus</b> erzwingen.")},
      {8, QStringLiteral("Fehlerhafte Laufwerksgröße")},
      {9, QStringLiteral("Tarnwillow Vesp Laufwerke mit NTFS Kompression werden nicht "
                         "unterstützt.")},
      {16, QStringLiteral("Fehlerhafte Treiberversion")},
      {17, QStringLiteral("Treiber antwortet nicht. Wahrscheinlich ist der Treiber nicht richtig "
                          "installiert. Führen Sie die Tarnwillow Installation erneut aus")},
      {18, QStringLiteral("Treiber antwortet nicht. Wahrscheinlich ist der Treiber nicht richtig "
                          "installiert. Führen Sie die Tarnwillow Installation erneut aus")},
      {32, QStringLiteral("Das Laufwerk ist bereits geladen")},
      {35, QStringLiteral("Fehler beim Versuch exklusiv auf die Datei oder Partition "
                          "zuzugreifen!\r\n\r\nBitte schließen Sie alle Anwendungen die die Datei "
                          "nutzen und alle Explorerfenster die den Inhalt eines Ordners anzeigen, "
                          "welcher die Datei enthält.\r\nHaben Sie versucht, auf eine Vesp "
                          "Partition zuzugreifen, stellen Sie bitte sicher, dass die Partition in "
                          "Computerverwaltung - Datenträgerverwaltung keinen Laufwerksbuchstaben "
                          "besitzt!")},
      {38, QStringLiteral("Zugriff verweigert. Eventuell verfügen Sie nicht über die nötigen "
                          "Zugriffsrechte")},
      {40, QStringLiteral("Sie versuchen mit einem Schlüssel der nur Leserechte hat, schreibend "
                          "auf Daten zuzugreifen!")},
      {51, QStringLiteral("Ungültige Wahl der Laufwerksgröße")},
      {52, QStringLiteral("Fehlerhafte Pfadangabe")},
      {53, QStringLiteral("Fehlerhafte Passwortlänge")},
      {54, QStringLiteral("Es handelt sich nicht um eine physikalische Partition")},
      {55, QStringLiteral("Device oder Datei wird durch anderen Prozess benutzt")},
      {56, QStringLiteral("Die Partition ist zu groß und wird nicht unterstützt")},
      {57, QStringLiteral("Erweiterte Partitionen werden nicht unterstützt")},
      {58, QStringLiteral("Größe kann nicht ermittelt werden. Eventuell haben Sie keinen "
                          "Datenträger eingelegt.")},
      {59, QStringLiteral("Physische Partition vorhanden")},
      {60, QStringLiteral("Physische Partition nicht vorhanden oder nicht verfügbar")},
      {72, QStringLiteral("Symbolic Link Error")},
      {80, QStringLiteral("Für diese Aktion sind Administratorrechte erforderlich!")},
      {81, QStringLiteral("Dynamisches Öffnen des Treibers fehlgeschlagen!")},
      {82, QStringLiteral("Dynamisches Laden des Treibers fehlgeschlagen!")},
      {83, QStringLiteral("Unter Vista und höher benötigt die Anwendung Administratorrechte!\r\n"
                          "Starten Sie die Anwendung aus dem Kontextmenü mit \"Als Administrator "
                          "ausführen\"!.")},
      {90, QStringLiteral("Fehler bei Parameterübergabe")},
      {91, QStringLiteral("Übergebener Puffer ungültig")},
      {92, QStringLiteral("Parameter verletzt Werteintervall")},
      {100, QStringLiteral("Abbruch durch Nutzer")},
      {101, QStringLiteral("Eintrittspunkte in externer Bibliothek nicht gefunden")},
      {102, QStringLiteral("Funktion wird nicht durch das Betriebssystem unterstützt")},
      {120, QStringLiteral("Es darf kein Device übergeben werden. Datei nötig")},
      {130, QStringLiteral("QuickFormat konnten nicht ausgeführt werden!")},
      {140, QStringLiteral("Kann keine Informationen über das Volume ermitteln")},
      {141, QStringLiteral("Notwendige Systembibliothek nicht gefunden")},
      {142, QStringLiteral("Formatieren mit Fehlern beendet")},
      {143, QStringLiteral("Kann keine Informationen über das Volume ermitteln")},
      {144, QStringLiteral("Kann freien Speicher nicht ermitteln")},
      {145, QStringLiteral("Kann nach Formatieren keine Informationen über Volume abrufen")},
      {146, QStringLiteral("Kann freien Speicher nach Formatieren nicht ermitteln")},
      {147, QStringLiteral("Kann Dismount für Volume nicht durchführen")},
      {2002, QStringLiteral("Für diese Aktion benötigen Sie ein Laufwerk, welches mindestens mit "
                            "Version 5 erstellt wurde.")},
      {2003, QStringLiteral("Für diese Aktion benötigen Sie ein Laufwerk, welches mit Version 6 "
                            "erstellt wurde.")},
      {4500, QStringLiteral("URL hat falsches Format Code:%d")},
      {4501, QStringLiteral("Länge des Hostnamens überschreitet das Maximum Code:%d")},
      {4502, QStringLiteral("WSAStartup Error Code:%d")},
      {4503, QStringLiteral("Hostname kann nicht aufgelöst werden Code:%d")},
      {6000, QStringLiteral("Mobiles Vesp Laufwerk - Frontdatei nicht gefunden")},
      {6001, QStringLiteral("Mobiles Vesp Laufwerk - Backdatei nicht gefunden")},
      {6002, QStringLiteral("Fehler beim Erstellen des Mobilen Vesp Laufwerks Code:%d")},
      {6057, QStringLiteral("Kann Sicherung nicht zurückschreiben. Ggf. besitzen Sie keine "
                            "Schreibrechte für die Datei oder Sie ist bereits geöffnet!"
                            "\tFehlernummer %d")},
      {7500, QStringLiteral("Kann Header des Laufwerks nicht schreiben")},
      {7600, QStringLiteral("Entropie-Pool kann nicht genutzt werden.")},
      {8100, QStringLiteral("Kann kein Wachsendes Laufwerk erstellen. Mögliche Ursache: Ziel kein "
                            "NTFS, zu wnig Speicherplatz oder Rechte des Nutzers unzureichend")},
  };
  return kTexts;
}

}  // namespace

QString EngineErrorText(int32_t status) {
  const QString code = QStringLiteral("Fehlercode %1").arg(status);
  const auto& texts = EngineStatusTexts();
  const auto it = texts.find(status);
  if (it == texts.end()) return code;
  QString text = it->second;
  text.replace(QStringLiteral("%d"), QString::number(status));
  return text + QStringLiteral(" - ") + code;
}

QString FormatEngineDateTime(int year, int month, int day, int hour, int minute) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%2d.%02d.%04d %02d:%02d", day, month, year, hour, minute);
  return QString::fromLatin1(buffer);
}

}  // namespace vesp::browser
