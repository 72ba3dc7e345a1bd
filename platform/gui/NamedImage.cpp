#include "platform/gui/NamedImage.h"

static void initImageResources()
{
    // The resources live in a static library; nothing registers them until this runs.
    Q_INIT_RESOURCE(images);
}

namespace platform {

QImage namedImage(const QString& name)
{
    static const bool registered = (initImageResources(), true);
    Q_UNUSED(registered);
    return QImage(QStringLiteral(":/images/") + name + QStringLiteral(".png"));
}

} // namespace platform
