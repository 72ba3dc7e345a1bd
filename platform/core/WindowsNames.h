#pragma once

#include <QString>
#include <QStringView>

// Header-only: the drive host refuses such names, and the test server's fake of a Windows share
// applies the same rule.

/// A name as a Windows share compares it: each UTF-16 unit upper-cased on its own by the simple one-to-one
/// mapping (as NTFS's upcase table does), with no locale rules: "é" and "É" match, "ß" and "SS" do not.
inline QString shareNameKey(const QString& name)
{
    QString key = name;
    for (QChar& c : key)
        c = c.toUpper();
    return key;
}

/// Whether a Windows share takes the two names for the same entry.
inline bool isSameShareName(const QString& a, const QString& b)
{
    return a.size() == b.size() && (a == b || shareNameKey(a) == shareNameKey(b));
}

/// Whether a Windows file share can hold an item of this name (one path component): not empty, not
/// "." or "..", no trailing dot or blank, none of < > : " | ? * / \ or the control characters
/// 0-31, and not a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, COM¹-COM³, LPT¹-LPT³, in any letter case,
/// alone or before the first dot, blanks before that dot ignored as Windows does).
inline bool isWindowsFileName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 32 || QStringView(u"<>:\"|?*/\\").contains(c))
            return false;
    }
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    while (stem.endsWith(QLatin1Char(' ')))
        stem.chop(1);
    stem = stem.toUpper();
    if (stem == QLatin1String("CON") || stem == QLatin1String("PRN") || stem == QLatin1String("AUX")
        || stem == QLatin1String("NUL"))
        return false;
    const bool numbered = stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")));
    // Windows reserves the superscript digits one to three as well (COM¹, LPT³).
    const QChar digit = numbered ? stem[3] : QChar();
    return !(numbered && ((digit >= QLatin1Char('1') && digit <= QLatin1Char('9')) || digit == QChar(0x00B9)
                          || digit == QChar(0x00B2) || digit == QChar(0x00B3)));
}
