#include "common/BKHFileUtils.h"

#include "platform/core/PathText.h"

#include <QFileInfo>

namespace {

// The last "/"-separated component; "\" is no separator here, so a server path is one name.
QString fileName(const QString& path)
{
    return platform::pathtext::lastPathComponent(path);
}

template <class Filter>
std::shared_ptr<const BKHLocalsFilter> make(const char* pattern)
{
    return std::make_shared<const Filter>(QString::fromUtf8(pattern));
}

std::vector<std::shared_ptr<const BKHLocalsFilter>> makeLocalFilters()
{
    return {
        make<BKHExactMatchFilter>("/"),
        make<BKHFileNameExactMatchFilter>(".DS_Store"),
        make<BKHFileNameExactMatchFilter>(".ql_disablethumbnails"),
        make<BKHFileNameExactMatchFilter>(".ql_disablecache"),
        make<BKHFileNameExactMatchFilter>(".hidden"),
        make<BKHFileNameExactMatchFilter>(".localized"),
        make<BKHFileNameStartsWithFilter>("._"),
        make<BKHFileNameStartsWithFilter>(".fuse_hidden"),
    };
}

std::vector<std::shared_ptr<const BKHLocalsFilter>> makeTempFilters()
{
    return {
        make<BKHExactExtensionFilter>(".mactf"),
        make<BKHExactExtensionFilter>(".MACTF"),
        make<BKHFileNameStartsWithFilter>("~$"),
        make<BKHContainsFilter>("ppt.sb-"),
        make<BKHContainsFilter>("pptx.sb-"),
        make<BKHContainsFilter>("pdf.sb-"),
        make<BKHContainsFilter>("txt.sb-"),
        make<BKHContainsFilter>("png.sb-"),
        make<BKHContainsFilter>("jpeg.sb-"),
        make<BKHContainsFilter>("jpg.sb-"),
        make<BKHContainsFilter>("psd.sb-"),
        make<BKHContainsFilter>("bmp.sb-"),
        make<BKHContainsFilter>("gif.sb-"),
        make<BKHContainsFilter>("jp2.sb-"),
        make<BKHContainsFilter>("tga.sb-"),
        make<BKHContainsFilter>("tiff.sb-"),
        make<BKHContainsFilter>(".sb-"),
        make<BKHExactExtensionFilter>(".~WRD"),
        make<BKHExactExtensionFilter>(".~WRL"),
        make<BKHFileNameStartsWithFilter>(".~WRD"),
        make<BKHFileNameStartsWithFilter>(".~WRL"),
        make<BKHFileNameStartsWithFilter>("~WRD"),
        make<BKHFileNameStartsWithFilter>("~WRL"),
        make<BKHExactExtensionFilter>(".tmp"),
    };
}

bool anyMatches(const std::vector<std::shared_ptr<const BKHLocalsFilter>>& filters,
                const std::optional<QString>& path)
{
    for (const auto& filter : filters) {
        if (filter->matches(path))
            return true;
    }
    return false;
}

} // namespace

bool BKHExactMatchFilter::matches(const std::optional<QString>& path) const
{
    return path && *path == pattern;
}

bool BKHFileNameExactMatchFilter::matches(const std::optional<QString>& path) const
{
    return path && fileName(*path) == pattern;
}

bool BKHStartsWithFilter::matches(const std::optional<QString>& path) const
{
    return path && path->startsWith(pattern);
}

bool BKHFileNameStartsWithFilter::matches(const std::optional<QString>& path) const
{
    return path && fileName(*path).startsWith(pattern);
}

bool BKHContainsFilter::matches(const std::optional<QString>& path) const
{
    return path && path->contains(pattern);
}

bool BKHFileNameContainsFilter::matches(const std::optional<QString>& path) const
{
    return path && fileName(*path).contains(pattern);
}

bool BKHExactExtensionFilter::matches(const std::optional<QString>& path) const
{
    return path && path->contains(pattern);
}

BKHFileUtils::BKHFileUtils()
    : localFilters(makeLocalFilters())
    , tempFilters(makeTempFilters())
{
}

bool BKHFileUtils::inLocals(const std::optional<QString>& path) const
{
    return anyMatches(localFilters, path);
}

bool BKHFileUtils::inTemps(const std::optional<QString>& path) const
{
    return anyMatches(tempFilters, path);
}

bool isOfficeDocument(const QString& name)
{
    for (const char* extension : {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx"}) {
        if (name.contains(QLatin1String(extension)))
            return true;
    }
    return false;
}

FileExistence existence(const QUrl& url)
{
    const QFileInfo info(url.toLocalFile());
    if (!info.exists())
        return FileExistence::none;
    return info.isDir() ? FileExistence::directory : FileExistence::file;
}
