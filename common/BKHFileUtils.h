#pragma once

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

/// A name filter; an absent path matches no filter. All tests are exact and case-sensitive;
/// a "file name" is the last "/"-separated component (a trailing "/" ignored).
class BKHLocalsFilter {
public:
    virtual ~BKHLocalsFilter() = default;
    virtual bool matches(const std::optional<QString>& path) const = 0;
};

#define BKH_DECLARE_LOCALS_FILTER(Name)                                        \
    class Name : public BKHLocalsFilter {                                      \
    public:                                                                    \
        explicit Name(const QString& pattern) : pattern(pattern) {}           \
        bool matches(const std::optional<QString>& path) const override;      \
        const QString pattern;                                                 \
    };

/// The path equals the pattern.
BKH_DECLARE_LOCALS_FILTER(BKHExactMatchFilter)
/// The file name equals the pattern.
BKH_DECLARE_LOCALS_FILTER(BKHFileNameExactMatchFilter)
/// The path begins with the pattern.
BKH_DECLARE_LOCALS_FILTER(BKHStartsWithFilter)
/// The file name begins with the pattern.
BKH_DECLARE_LOCALS_FILTER(BKHFileNameStartsWithFilter)
/// The path contains the pattern.
BKH_DECLARE_LOCALS_FILTER(BKHContainsFilter)
/// The file name contains the pattern.
BKH_DECLARE_LOCALS_FILTER(BKHFileNameContainsFilter)
/// The path contains the pattern anywhere (not a comparison of extensions).
BKH_DECLARE_LOCALS_FILTER(BKHExactExtensionFilter)

#undef BKH_DECLARE_LOCALS_FILTER

/// The two fixed filter lists: local-only files (desktop and file-manager metadata) and the
/// temporary and lock files of editing applications. Not changed after construction; safe to
/// read from any thread.
class BKHFileUtils {
public:
    BKHFileUtils();

    /// True when a filter of localFilters matches.
    bool inLocals(const std::optional<QString>& path) const;
    /// True when a filter of tempFilters matches.
    bool inTemps(const std::optional<QString>& path) const;

    const std::vector<std::shared_ptr<const BKHLocalsFilter>> localFilters;
    const std::vector<std::shared_ptr<const BKHLocalsFilter>> tempFilters;
};

/// True when the name contains ".doc", ".docx", ".xls", ".xlsx", ".ppt" or ".pptx" anywhere
/// (case-sensitive).
bool isOfficeDocument(const QString& name);

enum class FileExistence { none, file, directory };

/// What is at a local file URL's path: nothing, a folder, or a file (anything else).
FileExistence existence(const QUrl& url);
