#pragma once
#include <QString>
#include <memory>

// Where the program finds the service's cloud.
class Config {
  public:
    virtual ~Config() = default;
    // The API endpoint: an absolute https URL without path or trailing slash.
    virtual QString apiBaseUrl() const = 0;
    // The single sign-on callback page of the web dashboard (path "/client-callback").
    virtual QString callbackUrl() const = 0;
};

// The one configuration, read from the settings "cloud/apiBaseUrl" and "cloud/callbackUrl".
class ConfigProduction final : public Config {
  public:
    QString apiBaseUrl() const override;
    QString callbackUrl() const override;
};

class AppConfig {
  public:
    static std::unique_ptr<Config> getConfig();
};
