/*
 * Copies what an item's getters return into a plain template whose fields can be edited; at()
 * starts from of() and then overrides the item's place.
 */
#include "platform/fileprovider/TemplateItem.h"

#include "platform/fileprovider/ItemPaths.h"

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

std::shared_ptr<TemplateItem> TemplateItem::at(const Item& item, const ItemIdentifier& identifier)
{
    auto result = of(item);
    result->identifier = identifier;
    // Parent and name come from the new identifier so that all three agree; type, size, date and
    // version stay the source's.
    result->parent = parentOf(identifier);
    result->name = nameOf(identifier);
    // of() leaves the rights at 0, so they are carried over here.
    result->granted = item.capabilities();
    return result;
}

} // namespace fp
