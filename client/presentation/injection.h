#pragma once
// The dependency container: one process-wide registry, filled once by configureInjection.
// Shared entries are made at their first request and kept for the run (the cloud client and
// the three facades); every other entry is made anew at each request (the state machines, the
// cloud log's transport), and the asker owns what it gets.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <typeindex>

class Injection {
  public:
    template <class T>
    void registerLazySingleton(std::function<std::unique_ptr<T>()> make) {
        m_entries[typeid(T)] = Entry{true, std::move(make), nullptr};
    }
    template <class T>
    void registerFactory(std::function<std::unique_ptr<T>()> make) {
        m_entries[typeid(T)] = Entry{false, std::move(make), nullptr};
    }

    // The shared object of T, made now when this is its first request.
    template <class T>
    T &get() {
        Entry &entry = find<T>(true);
        if (!entry.instance) {
            std::unique_ptr<T> made = factory<T>(entry)();
            entry.instance = std::shared_ptr<T>(std::move(made));
        }
        return *std::static_pointer_cast<T>(entry.instance);
    }
    // A new object of T.
    template <class T>
    std::unique_ptr<T> create() {
        return factory<T>(find<T>(false))();
    }

    void reset() { m_entries.clear(); }

  private:
    struct Entry {
        bool shared = false;
        std::any make;  // std::function<std::unique_ptr<T>()>
        std::shared_ptr<void> instance;
    };

    template <class T>
    Entry &find(bool shared) {
        auto it = m_entries.find(typeid(T));
        if (it == m_entries.end())
            throw std::logic_error(std::string("not registered: ") + typeid(T).name());
        if (it->second.shared != shared)
            throw std::logic_error(std::string(shared ? "not shared: " : "shared: ") +
                                   typeid(T).name());
        return it->second;
    }
    template <class T>
    static std::function<std::unique_ptr<T>()> &factory(Entry &entry) {
        return std::any_cast<std::function<std::unique_ptr<T>()> &>(entry.make);
    }

    std::map<std::type_index, Entry> m_entries;
};

// The program's container.
Injection &getIt();

// Fills the container; called once at start-up, before anything asks for an object.
void configureInjection(Injection &container = getIt());

class IAuthFacade;
// The container's shared account facade, as the screens know it: they reach the facades'
// implementations only through here.
IAuthFacade &authFacade(Injection &container = getIt());
