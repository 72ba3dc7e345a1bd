#pragma once

#include "platform/fileprovider/FileProviderExtension.h"

namespace fp {

/// An item as the host describes it to the extension: a new item to create, or an item's new
/// state in a modify request.
class TemplateItem : public Item {
public:
    ItemIdentifier identifier;
    ItemIdentifier parent;
    QString name;
    QString type = contentTypeItem;
    std::optional<quint64> size;
    std::optional<QDateTime> modified;
    ItemVersion version;
    Capabilities granted = 0;

    ItemIdentifier itemIdentifier() const override { return identifier; }
    ItemIdentifier parentItemIdentifier() const override { return parent; }
    QString filename() const override { return name; }
    QString contentType() const override { return type; }
    std::optional<quint64> documentSize() const override { return size; }
    std::optional<QDateTime> contentModificationDate() const override { return modified; }
    ItemVersion itemVersion() const override { return version; }
    Capabilities capabilities() const override { return granted; }

    /// The template of an existing item: its identifier, place and state.
    static std::shared_ptr<TemplateItem> of(const Item& item);
    /// The item as it is at another path, with its rights.
    static std::shared_ptr<TemplateItem> at(const Item& item, const ItemIdentifier& identifier);
};

} // namespace fp
