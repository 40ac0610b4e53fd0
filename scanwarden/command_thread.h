#pragma once
// The service's side of the command channel: the request that the listener received,
// unscrambled and trimmed is matched against the command table in its fixed order,
// the first matching entry runs, and its answer is left for the listener to send.
// CommandThread serves the plain port, CommandThreadEnc the scrambled one.
#include <memory>
#include <string>

#include "kitbase/services/command_thread_base.h"
#include "scanwarden/command_targets.h"

class ProtocolEncryptionBase;

// Splits a request at its first blank: 2 for an empty request (outputs unchanged);
// 0 without a blank (command = the request, argument empty); 1 otherwise (argument =
// everything after the first blank). The wide form converts both parts from UTF-8.
unsigned int splitCommand(const std::string& request, std::string& command, std::string& argument);
unsigned int splitCommand(const std::string& request, std::wstring& command, std::wstring& argument);

// 0 "OK", 1 "ERR:SCAN_IN_PROGRESS", 2 "ERR:UPDATE_IN_PROGRESS"; any other code leaves
// the answer as it is.
void replyCodeText(unsigned int code, std::string& answer);

// A quarantine entry as a command may name it: a bare file name ending in ".dat", not
// "." or "..", with no path separator.
bool isQuarantineEntryName(const std::wstring& name);

class CommandThread : public CommandThreadBase {
public:
    // Result of a request that matches no entry, and of a failed "set " or "get ".
    static constexpr unsigned int kProtocolError = 4101;

    // On the service's own components.
    CommandThread();
    // On the given targets (empty members: the service's own).
    explicit CommandThread(const CommandTargets& targets);
    ~CommandThread() override;

    unsigned int handleCommand() override;

    // Restarts the service and the console agent, and the web filter when asked to. 0.
    unsigned int restartProducts(bool reloadWebFilter);
    void restartService();
    void killTrayApp();
    void reloadWebFilter();
    // The new configuration of a SETCFG request: "OK" (the products restart),
    // "ERR:PROTOCOL_MISMATCH" or "ERR:CANT_SAVE_FILE".
    std::string setConfiguration(const std::string& request);

    // The request and answer of one exchange without a socket (tests).
    std::string run(const std::string& received, unsigned int* result = nullptr);

    struct Entry;

private:
    unsigned int basicInfos();
    unsigned int ping();
    unsigned int infos();
    unsigned int notifyCommand();
    unsigned int restart();
    unsigned int getPass();
    unsigned int setPass();
    unsigned int maschineId();
    unsigned int setCfg();
    unsigned int getCfg();
    unsigned int getLog();
    unsigned int getAlerts();
    unsigned int allInfos();
    unsigned int allInfosJSON();
    unsigned int lastUpdate();
    unsigned int lastAlert();
    unsigned int mac();
    unsigned int computerName();
    unsigned int ip();
    unsigned int stats();
    unsigned int longStats();
    unsigned int scanStatus();
    unsigned int scanUser();
    unsigned int scanBootDrive();
    unsigned int scanQuick();
    unsigned int scanFull();
    unsigned int stopScan();
    unsigned int scanFolderPlain();
    unsigned int scanFolder();
    unsigned int getOA();
    unsigned int enableOA();
    unsigned int disableOA();
    unsigned int startUpdate();
    unsigned int quaListJSON();
    unsigned int quaList();
    unsigned int quaInfoJSON();
    unsigned int quaInfo();
    unsigned int quickQuaInfoJSON();
    unsigned int quickQuaInfo();
    unsigned int quaDeleteAll();
    unsigned int quaDelete();
    unsigned int quaRestore();
    unsigned int quaRescan();
    unsigned int resetDetections();
    unsigned int commit();
    unsigned int setOption();
    unsigned int getOption();
    unsigned int webFilter();
    unsigned int unknown();

    unsigned int startScanOfType(int type);
    unsigned int quaInfoAnswer(bool json);
    // The entry path of QUADELETE, QUARESTORE and QUARESCAN; false (answer set to
    // "ERR:NO_FILES_FOUND") for an argument that names no entry.
    bool quarantineEntryPath(std::wstring& path);

    static const Entry kTable[];

    CommandTargets targets_;
};

class CommandThreadEnc : public CommandThread {
public:
    // An empty key: the MD5 text of the channel token.
    explicit CommandThreadEnc(const std::string& key);
    CommandThreadEnc(const std::string& key, const CommandTargets& targets);
    ~CommandThreadEnc() override;

    std::string Decrypt(const std::string& text) override;
    std::string Encrypt(const std::string& text) override;

    const std::string& key() const { return key_; }

private:
    std::string key_;
    std::unique_ptr<ProtocolEncryptionBase> scrambler_;
};
