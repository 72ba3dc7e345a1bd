#pragma once

#include <QString>

#include <optional>

/// What the application says about itself in its windows: short version, build and copyright.
struct ApplicationInfo {
    std::optional<QString> shortVersion;   ///< "1.0.0"
    std::optional<QString> bundleVersion;  ///< the build number, "1"
    std::optional<QString> copyright;

    /// The values this build was made with.
    static ApplicationInfo current();
};

/// Replaces every occurrence of the placeholder in the text, exactly as written (case counts).
QString fillPlaceholder(QString text, const QString& placeholder, const std::optional<QString>& value);
