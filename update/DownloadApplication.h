// DownloadApplication: self-update helpers shared by the client, the installer and the updater.
// Stateless static operations; each runs on its caller's thread.
#pragma once

class DownloadApplication
{
public:
    // Sends the backup settings to the server ("config/write"); true when the server accepted
    // them. Blocks until the server has answered.
    static bool saveConfigurationToServer();
};
