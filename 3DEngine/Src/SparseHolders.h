// Holders for members that most of the millions of objects a package may hold leave empty:
// a pointer (or two) until something is set, read meanwhile as an empty value, behind the
// operations of the container they hold so that the code using them reads as before.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace sparse_detail {
template <class T, class = void>
struct HasEmpty : std::false_type {};
template <class T>
struct HasEmpty<T, std::void_t<decltype(std::declval<const T&>().empty())>> : std::true_type {};
} // namespace sparse_detail

// A value made on first change; an empty value set costs nothing.
template <class T>
class Lazy {
public:
    Lazy() = default;
    Lazy(const Lazy& other) : m_value(other.m_value ? std::make_unique<T>(*other.m_value) : nullptr) {}
    Lazy(Lazy&&) noexcept = default;
    Lazy& operator=(const Lazy& other)
    {
        if (this != &other)
            m_value = other.m_value ? std::make_unique<T>(*other.m_value) : nullptr;
        return *this;
    }
    Lazy& operator=(Lazy&&) noexcept = default;
    Lazy& operator=(const T& value) { return *this = T(value); }
    Lazy& operator=(T&& value)
    {
        if constexpr (sparse_detail::HasEmpty<T>::value) {
            if (value.empty()) {
                m_value.reset();
                return *this;
            }
        }
        if (m_value)
            *m_value = std::move(value);
        else
            m_value = std::make_unique<T>(std::move(value));
        return *this;
    }

    const T& get() const { return m_value ? *m_value : Empty(); }
    operator const T&() const { return get(); }
    T& Make()
    {
        if (!m_value)
            m_value = std::make_unique<T>();
        return *m_value;
    }
    // Frees the holder too.
    void clear() { m_value.reset(); }

    bool empty() const { return !m_value || m_value->empty(); }
    auto size() const { return get().size(); }
    auto begin() const { return get().begin(); }
    auto end() const { return get().end(); }
    auto data() const { return get().data(); }
    auto c_str() const { return get().c_str(); }
    template <class K>
    auto count(const K& key) const
    {
        return get().count(key);
    }
    template <class K>
    decltype(auto) at(const K& key) const
    {
        return get().at(key);
    }
    template <class K>
    decltype(auto) operator[](K&& key)
    {
        return Make()[std::forward<K>(key)];
    }
    template <class... A>
    decltype(auto) insert(A&&... a)
    {
        return Make().insert(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) assign(A&&... a)
    {
        return Make().assign(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) push_back(A&&... a)
    {
        return Make().push_back(std::forward<A>(a)...);
    }

    friend bool operator==(const Lazy& a, const T& b) { return a.get() == b; }
    friend bool operator!=(const Lazy& a, const T& b) { return !(a.get() == b); }

private:
    static const T& Empty()
    {
        static const T empty{};
        return empty;
    }
    std::unique_ptr<T> m_value;
};

// An ordered map for maps that usually hold one entry: the first entry made is a block of
// its own, without a tree or a tree node, beside a pointer to a map for later ones; an
// empty one is one pointer. With kInlineFirst the first entry and that pointer are held in
// the map's own bytes instead, for maps that nearly always hold one entry: one block less
// per map. Entries stay where they are while others are added, as in a map; iteration is in
// key order.
template <class K, class V, bool kInlineFirst = false>
class FirstNodeMap {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;
    using Rest = std::map<K, V>;

private:
    struct Node {
        explicit Node(const K& key) : first(std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>()) {}
        Node(const Node& other)
            : first(other.first), rest(other.rest && !other.rest->empty() ? std::make_unique<Rest>(*other.rest) : nullptr)
        {
        }
        Node(Node&&) noexcept = default;
        value_type first;
        std::unique_ptr<Rest> rest;
    };

public:

    template <bool kConst>
    class Iterator {
        using Owner = std::conditional_t<kConst, const FirstNodeMap, FirstNodeMap>;
        using RestIterator = std::conditional_t<kConst, typename Rest::const_iterator, typename Rest::iterator>;

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FirstNodeMap::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<kConst, const value_type&, value_type&>;
        using pointer = std::conditional_t<kConst, const value_type*, value_type*>;

        Iterator() = default;
        // The mutable iterator turns into a constant one.
        template <bool kOther, class = std::enable_if_t<kConst && !kOther>>
        Iterator(const Iterator<kOther>& other)
            : m_owner(other.m_owner), m_rest(other.m_rest), m_firstDone(other.m_firstDone), m_atFirst(other.m_atFirst)
        {
        }
        reference operator*() const { return m_atFirst ? m_owner->m_node->first : *m_rest; }
        pointer operator->() const { return &**this; }
        Iterator& operator++()
        {
            if (m_atFirst)
                m_firstDone = true;
            else
                ++m_rest;
            Settle();
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b)
        {
            return a.m_atFirst == b.m_atFirst && (a.m_atFirst || a.m_rest == b.m_rest);
        }
        friend bool operator!=(const Iterator& a, const Iterator& b) { return !(a == b); }

    private:
        friend class FirstNodeMap;
        template <bool>
        friend class Iterator;
        Iterator(Owner* owner, RestIterator rest, bool firstDone) : m_owner(owner), m_rest(rest), m_firstDone(firstDone)
        {
            Settle();
        }
        // The first entry comes before the rest's next entry with a larger key.
        void Settle()
        {
            m_atFirst = !m_firstDone && m_owner->m_node &&
                        (m_rest == m_owner->RestOrNone().end() || m_owner->m_node->first.first < m_rest->first);
        }
        Owner* m_owner = nullptr;
        RestIterator m_rest{};
        bool m_firstDone = true;
        bool m_atFirst = false;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    FirstNodeMap() = default;
    FirstNodeMap(const FirstNodeMap& other) { *this = other; }
    FirstNodeMap(FirstNodeMap&& other) noexcept { *this = std::move(other); }
    FirstNodeMap& operator=(const FirstNodeMap& other)
    {
        if (this == &other)
            return *this;
        if constexpr (kInlineFirst) {
            m_node.reset();
            if (other.m_node)
                m_node.emplace(*other.m_node);
        } else {
            m_node = other.m_node ? std::make_unique<Node>(*other.m_node) : nullptr;
        }
        return *this;
    }
    FirstNodeMap& operator=(FirstNodeMap&& other) noexcept
    {
        if (this == &other)
            return *this;
        if constexpr (kInlineFirst) {
            // The entry's key is const, so the first entry is made again rather than assigned.
            m_node.reset();
            if (other.m_node)
                m_node.emplace(std::move(*other.m_node));
            other.m_node.reset();
        } else {
            m_node = std::move(other.m_node);
        }
        return *this;
    }

    std::size_t size() const { return m_node ? 1 + (m_node->rest ? m_node->rest->size() : 0) : 0; }
    bool empty() const { return !m_node; }
    void clear() { m_node.reset(); }

    iterator begin() { return iterator(this, RestOrNone().begin(), false); }
    iterator end() { return iterator(this, RestOrNone().end(), true); }
    const_iterator begin() const { return const_iterator(this, RestOrNone().begin(), false); }
    const_iterator end() const { return const_iterator(this, RestOrNone().end(), true); }

    iterator find(const K& key) { return Find<iterator>(this, key); }
    const_iterator find(const K& key) const { return Find<const_iterator>(this, key); }
    std::size_t count(const K& key) const { return find(key) == end() ? 0 : 1; }
    V& at(const K& key) { return const_cast<V&>(static_cast<const FirstNodeMap*>(this)->at(key)); }
    const V& at(const K& key) const
    {
        const auto it = find(key);
        if (it == end())
            throw std::out_of_range("FirstNodeMap::at");
        return it->second;
    }
    // Made with V's defaults when missing.
    V& operator[](const K& key)
    {
        if (!m_node) {
            if constexpr (kInlineFirst)
                m_node.emplace(key);
            else
                m_node = std::make_unique<Node>(key);
            return m_node->first.second;
        }
        if (m_node->first.first == key)
            return m_node->first.second;
        if (!m_node->rest)
            m_node->rest = std::make_unique<Rest>();
        return (*m_node->rest)[key];
    }

private:
    template <class It, class Owner>
    static It Find(Owner* owner, const K& key)
    {
        auto& rest = owner->RestOrNone();
        if (owner->m_node && owner->m_node->first.first == key) {
            // Keys are unique: the rest's next entry is the first larger one.
            return It(owner, rest.lower_bound(key), false);
        }
        const auto found = rest.find(key);
        if (found == rest.end())
            return owner->end();
        return It(owner, found, owner->m_node->first.first < key);
    }
    Rest& RestOrNone() { return m_node && m_node->rest ? *m_node->rest : None(); }
    const Rest& RestOrNone() const { return m_node && m_node->rest ? *m_node->rest : None(); }
    // What iterators of a map without a rest walk; it stays empty.
    static Rest& None()
    {
        static Rest none;
        return none;
    }

    std::conditional_t<kInlineFirst, std::optional<Node>, std::unique_ptr<Node>> m_node;
};
