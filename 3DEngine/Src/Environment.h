// The folders of the environment a universe was opened with, and the path services the
// texture manager, the material-table loader and the geometry save use.
#pragma once

#include <string>
#include <vector>

class CFileSZ;

class CEnvironment {
public:
    CEnvironment() = default;
    virtual ~CEnvironment() = default;

    void AddGeometryPath(const wchar_t* folder);
    void AddImagePath(const wchar_t* folder);
    void AddSoundPath(const wchar_t* folder);
    // The image-path list at the start of a scene file's second section. False when the
    // list is cut short or announces more folders than the file holds.
    bool ReadImagePaths(CFileSZ& file);

    void SetEnvironmentFile(const wchar_t* file);
    void SetFromPath(const wchar_t* path);
    std::wstring GetDefaultFile() const { return m_fullPath; }

    // The existing file's normalised path, else the name unchanged.
    std::wstring ResolveFile(const wchar_t* name) const;
    // The base folder joined with a relative name; the name itself otherwise.
    std::wstring FindFile(const wchar_t* name) const;
    std::wstring MakeRelative(const wchar_t* path) const;

    const std::vector<std::wstring>& GeometryPaths() const { return m_geometryPaths; }
    const std::vector<std::wstring>& ImagePaths() const { return m_imagePaths; }
    const std::vector<std::wstring>& SoundPaths() const { return m_soundPaths; }
    const std::wstring& BaseFolder() const { return m_baseFolder; }
    const std::wstring& EnvironmentFile() const { return m_environmentFile; }

private:
    std::vector<std::wstring> m_geometryPaths;
    std::vector<std::wstring> m_imagePaths;
    std::vector<std::wstring> m_soundPaths;
    std::wstring m_baseFolder;
    std::wstring m_environmentFile;
    std::wstring m_fullPath;
};

// path written relative to baseFolder: one "../" per folder of the base that the path does
// not share, then the rest of the path's folder lower-cased, then its file name.
std::wstring MakeRelativePath(const std::wstring& path, const std::wstring& baseFolder);

// The default name of material n: "MatName<n>".
std::wstring MakeMatName(int n);
