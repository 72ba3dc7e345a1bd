#pragma once

#include <QDebug>
#include <QList>
#include <QString>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>

/// A last-in-first-out history. Callers work on `storage` directly: push by appending, pop by
/// removing the last element.
template <class T>
struct Stack {
    QList<T> storage;

    Stack() = default;
    Stack(std::initializer_list<T> elements) : storage(elements) {}

    friend bool operator==(const Stack& a, const Stack& b) { return a.storage == b.storage; }

    /// The storage's text: "[1, 2, 3]", texts quoted.
    QString description() const
    {
        QStringList parts;
        for (const T& element : storage) {
            QString text;
            QDebug(&text).nospace() << element;
            parts.append(text);
        }
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
};

/// A first-in-first-out queue whose every operation runs under its own lock. A copy gets the
/// elements and a lock of its own.
template <class T>
class Queue {
public:
    using Predicate = std::function<bool(const T&)>;

    Queue() = default;
    Queue(const Queue& other) : m_storage(other.snapshot()) {}
    Queue& operator=(const Queue& other)
    {
        if (this != &other) {
            QList<T> copy = other.snapshot();
            std::lock_guard guard(m_lock);
            m_storage = std::move(copy);
        }
        return *this;
    }

    bool isEmpty() const { std::lock_guard guard(m_lock); return m_storage.isEmpty(); }
    qsizetype count() const { std::lock_guard guard(m_lock); return m_storage.size(); }

    void enqueue(const T& element) { std::lock_guard guard(m_lock); m_storage.append(element); }

    /// Removes and answers the first element; nothing when empty.
    std::optional<T> dequeue()
    {
        std::lock_guard guard(m_lock);
        if (m_storage.isEmpty())
            return std::nullopt;
        return m_storage.takeFirst();
    }

    /// The first element; nothing when empty.
    std::optional<T> peek() const
    {
        std::lock_guard guard(m_lock);
        if (m_storage.isEmpty())
            return std::nullopt;
        return m_storage.first();
    }

    /// Replaces the first element that matches; answers whether one did.
    bool updateIf(const Predicate& pred, const T& with)
    {
        std::lock_guard guard(m_lock);
        for (T& element : m_storage) {
            if (pred(element)) {
                element = with;
                return true;
            }
        }
        return false;
    }

    /// The first element that matches.
    std::optional<T> findIf(const Predicate& pred) const
    {
        std::lock_guard guard(m_lock);
        for (const T& element : m_storage) {
            if (pred(element))
                return element;
        }
        return std::nullopt;
    }

    /// Removes every element that matches; answers how many.
    qsizetype removeIf(const Predicate& pred)
    {
        std::lock_guard guard(m_lock);
        return m_storage.removeIf(pred);
    }

    /// Removes and answers the first element that matches.
    std::optional<T> takeIf(const Predicate& pred)
    {
        std::lock_guard guard(m_lock);
        for (qsizetype i = 0; i < m_storage.size(); ++i) {
            if (pred(m_storage.at(i)))
                return m_storage.takeAt(i);
        }
        return std::nullopt;
    }

private:
    QList<T> snapshot() const { std::lock_guard guard(m_lock); return m_storage; }

    QList<T> m_storage;
    mutable std::mutex m_lock;
};
