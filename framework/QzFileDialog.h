// Asks for a file to open or save, or for a folder, through the desktop's dialogs. The caller
// fills the settings and filters, calls DoModal and reads the UTF-8 name and the chosen filter id.
#pragma once

#include "QzDialog.h"

#include <cstdint>
#include <string>
#include <vector>

class QzFileDialog : public QzDialog {
public:
    struct Filter {
        std::string description;
        std::vector<std::string> extensions; // without "*."
        int32_t id = -1;
    };

    // The first of the ';'-separated extensions becomes the save dialog's default extension.
    explicit QzFileDialog(const char* defaultExtensions = nullptr);
    ~QzFileDialog() override;

    // extensions: one text, cut at each ';'. Answers the number of filters.
    int AddFilter(const std::string& description, const std::string& extensions, int32_t id = -1);
    // 1 when the user confirmed, 0 otherwise (fileName is then left as it was).
    uint8_t DoModal() override;
    std::string GetFileName() const;

    // The pieces of the desktop's filter list, in order, and the filter id of each position.
    static std::wstring BuildFilterText(const std::vector<Filter>& filters, bool combinedEntry, bool allFilesEntry,
                                        bool openDialog, std::vector<int32_t>& idOfPosition);

    std::string fileName;
    std::string defaultExtension;
    std::string initialFileName;
    std::string initialFolder;
    bool open = true;
    bool folderMode = false;
    int32_t chosenFilterId = 0;
    bool combinedEntry = false;
    bool allFilesEntry = false;
    std::string title;
    std::vector<Filter> filters;

private:
    uint8_t PickFolder();
    uint8_t PickFile();
};
