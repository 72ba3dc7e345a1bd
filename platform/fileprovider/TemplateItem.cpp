#include "platform/fileprovider/TemplateItem.h"

namespace fp {

std::shared_ptr<TemplateItem> TemplateItem::of(const Item& item)
{
    auto result = std::make_shared<TemplateItem>();
    result->identifier = item.itemIdentifier();
    result->parent = item.parentItemIdentifier();
    result->name = item.filename();
    result->type = item.contentType();
    result->size = item.documentSize();
    result->modified = item.contentModificationDate();
    result->version = item.itemVersion();
    return result;
}

} // namespace fp
