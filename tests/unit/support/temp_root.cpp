/*
 * Creates a throwaway test tree: the constructor remembers the working directory, makes a unique
 * area under the resolved temporary directory, lays out root/bin, root/etc and root/logs, then
 * changes into root/bin. The destructor changes back and deletes the whole area, reporting
 * failures to GoogleTest rather than throwing.
 */
#include "support/temp_root.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The text in single quotes for the shell: a temporary directory may hold a
// blank or a quote.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    // Each quote becomes close, escaped quote, reopen, so a'b comes out as 'a'\''b'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

const std::string& TempAreaPrefix()
{
    // The lambda runs only on the first call; an unset or empty TMPDIR falls back to /tmp.
    static const std::string prefix = [] {
        const char* dir = getenv("TMPDIR");
        char resolved[PATH_MAX];
        if (realpath(dir != nullptr && dir[0] != '\0' ? dir : "/tmp", resolved) == nullptr)
            throw std::runtime_error("the temporary directory (TMPDIR, or /tmp) cannot be resolved");
        return std::string(resolved) + "/quillmar-unit-";
    }();
    return prefix;
}

TempRoot::TempRoot()
{
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        m_oldCwd = cwd;
    const std::string pattern = TempAreaPrefix() + "XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_area = tmpl.data();
    m_path = m_area + "/root";
    const std::string root = Quoted(m_path);
    std::string cmd = "mkdir -p " + root + "/bin " + root + "/etc " + root + "/logs";
    if (system(cmd.c_str()) != 0 || chdir((m_path + "/bin").c_str()) != 0)
        throw std::runtime_error("cannot lay out " + m_path);
}

TempRoot::~TempRoot()
{
    // Changing back comes first, so the process does not stay inside the directory being removed.
    if (!m_oldCwd.empty() && chdir(m_oldCwd.c_str()) != 0)
        ADD_FAILURE() << "cannot change back to " << m_oldCwd;
    std::string cmd = "rm -rf " + Quoted(m_area);
    if (system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << m_area;
}

void TempRoot::WriteConf(const std::string& text) const
{
    WriteFile("etc/base.conf", text);
}

void TempRoot::WriteFile(const std::string& relative, const std::string& text) const
{
    // Binary mode keeps the bytes unchanged and trunc drops earlier content; the parent directory
    // must already exist.
    std::ofstream out(m_path + "/" + relative, std::ios::binary | std::ios::trunc);
    out << text;
}
