#ifndef SCOPED_ENV_H
#define SCOPED_ENV_H

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

// Sets environment variables for one test and puts the old values back afterwards.
class scoped_env_t {
public:
    scoped_env_t() = default;
    scoped_env_t(const scoped_env_t&) = delete;
    scoped_env_t& operator=(const scoped_env_t&) = delete;
    ~scoped_env_t()
    {
        for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
            if (it->second.first)
                setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::string& value)
    {
        const char* old = std::getenv(name.c_str());
        _saved.emplace_back(name, std::make_pair(old != nullptr, old ? old : ""));
        setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> _saved;
};

#endif
