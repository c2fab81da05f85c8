// Module directory operations: the recursive delete, the move that clears its
// destination first, and the backup and rollback of a module directory built
// on them. A failure is logged once, where it happened, and its errno is what
// every level above returns.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/message.h"
#include "common/logger.h"
#include "module_manager/module_paths.h"

namespace {

// Joined paths are bounded like every path the agent forms.
constexpr size_t kMaxPath = 4096;

// Looks at name in dir (or at dir itself, with AT_EMPTY_PATH and ""), never
// asking its file system for fresh attributes nor triggering an automount: a
// mount whose server no longer answers (a hard network mount, a hung FUSE
// daemon) would hold the agent there for good. The type, the device and the
// mount attributes do not go stale.
int Look(int dir, const char* name, int flags, struct statx* st)
{
    return statx(dir, name, flags | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE, st);
}

// A path is there to act on when it can be looked at itself: a dangling
// symbolic link (or a loop of links) goes as a link. Otherwise it is there
// when access finds it (the look may be refused where access is not). The
// look comes first, so that a mount there whose server no longer answers is
// never asked. When it is absent, errno is the one access gave.
bool PathExists(const char* path)
{
    struct statx st;
    return Look(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, &st) == 0 || access(path, F_OK) == 0;
}

bool OnOtherDevice(const struct statx& a, const struct statx& b)
{
    return a.stx_dev_major != b.stx_dev_major || a.stx_dev_minor != b.stx_dev_minor;
}

// The mount ID of the open descriptor fd, from the "mnt_id:" line of
// /proc/self/fdinfo; false when it cannot be learned (no /proc).
bool FdinfoMountId(int fd, long* id)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0)
        return false;
    // The few lines before it come whole in one read.
    char text[512];
    const ssize_t length = read(info, text, sizeof text - 1);
    close(info);
    if (length <= 0)
        return false;
    text[length] = '\0';
    const char* line = strstr(text, "\nmnt_id:");
    if (line == nullptr)
        return false;
    char* end = nullptr;
    *id = strtol(line + 8, &end, 10);
    return end != line + 8;
}

// The mount ID of the entry name of dir, never following a link ("": of dir
// itself; AT_FDCWD: the working directory). It comes with a file handle, in
// one call; where the file system gives none, from /proc/self/fdinfo of the
// entry held open only to look (O_PATH). Neither asks the file system mounted
// there anything. False when it cannot be learned.
bool MountId(int dir, const char* name, long* id)
{
    alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    struct file_handle* handle = reinterpret_cast<struct file_handle*>(buffer);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (name_to_handle_at(dir, name, handle, &mountId, name[0] == '\0' ? AT_EMPTY_PATH : 0) == 0) {
        *id = mountId;
        return true;
    }
    const int entry = openat(dir, name[0] == '\0' ? "." : name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0)
        return false;
    const bool known = FdinfoMountId(entry, id);
    close(entry);
    return known;
}

// The mount that a delete, or a backup's look, works in: that of the
// directory holding its path. Every directory a delete enters lies on it (one
// on another mount is never entered), so its mount ID, learned once, is the
// one each entry is compared with.
class HomeMount {
public:
    explicit HomeMount(int dir) : m_dir(dir) {}

    // Whether the directory name of dir lies on another mount: a bind mount
    // from the home's own file system. False when a mount ID cannot be
    // learned.
    bool Excludes(int dir, const char* name)
    {
        if (!m_asked) {
            m_asked = true;
            m_known = MountId(m_dir, "", &m_id);
        }
        long id = 0;
        return m_known && MountId(dir, name, &id) && id != m_id;
    }

private:
    int m_dir;
    bool m_asked = false;
    bool m_known = false;
    long m_id = 0;
};

// Whether a look at an entry of dir shows the root of a mount (a volume
// mounted into the module, or a bind mount of the same file system) or an
// automount point. Kernels before 5.8 do not mark mount roots, nor name the
// automount mark in the mask (they set it all the same): there a directory
// on another device than dir is a mount, decided from the look alone, so
// that a file system that no longer answers is never reached; one on dir's
// device is a mount when it lies on another mount than the home (a bind
// mount). The entry is the one open as fd, or else name. Only directories
// are judged so: older overlayfs gives files the devices of its layers. When
// dir itself cannot be looked at, the entry is not known to be the module's,
// and counts as a mount.
bool ShowsMount(int dir, const char* name, int fd, const struct statx& st, HomeMount& home)
{
    if ((st.stx_attributes & STATX_ATTR_AUTOMOUNT) != 0)
        return true;
    if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if (!S_ISDIR(st.stx_mode))
        return false;
    struct statx parent;
    if (Look(dir, "", AT_EMPTY_PATH, &parent) != 0 || OnOtherDevice(parent, st))
        return true;
    return fd >= 0 ? home.Excludes(fd, "") : home.Excludes(dir, name);
}

// Whether the directory open as fd, an entry of dir, is the root of a mount.
// Asked of the directory as it was opened, so that a mount made since the
// look is seen too.
bool IsMountRoot(int dir, int fd, HomeMount& home)
{
    struct statx st;
    if (Look(fd, "", AT_EMPTY_PATH, &st) != 0)
        return true; // not known to be the module's own: never entered
    return ShowsMount(dir, nullptr, fd, st, home);
}

// Logs the one line of a failed delete; the errno it came with.
int DeleteFailed(const char* path, const char* why)
{
    const int error = errno;
    Common::CLogger::GetInstance()->Error("delete %s failed: %s", path, why);
    return error;
}

// What rmdir answers for a path that names no entry of a directory (its
// trailing "/" and "/." dropped): ".." (ENOTEMPTY), "." (EINVAL), "/"
// (EBUSY); 0 for a path that names one. Emptied, such a path would take the
// directory that holds the module, or the agent's own, with it.
int NamesNoEntry(const std::string& target)
{
    if (target == "/")
        return EBUSY;
    const std::string last = LastComponent(target);
    if (last == "..")
        return ENOTEMPTY;
    return last == "." ? EINVAL : 0;
}

int RemoveEntries(int dir, const char* name, const char* path, bool listed, HomeMount& home);

// Deletes the entry name of the directory dir, and everything below it; path
// is its text for the log lines only. The walk goes by descriptors and never
// follows a link: a directory that a module's own process swaps for a link
// while the walk runs cannot lead it out of the tree (the open or the removal
// of the link fails instead). An entry is looked at once, itself: no link
// target is resolved, no automount triggered and no file system mounted there
// asked, so neither a link into a hung network mount nor such a mount inside
// the module can block the agent. A mount or an automount point is told from
// that look and never opened: it is not the module's to empty (a data volume
// goes along when the module directory becomes its backup), and its removal
// fails (EBUSY) as rmdir of a mount point does. A listed entry that is gone
// by its turn (a module's own process tidying its files), or that lies beyond
// the agent's reach (in a directory it may not search), is passed over, as an
// existence test would pass it over.
int RemoveAt(int dir, const char* name, const char* path, bool listed, HomeMount& home)
{
    struct statx st;
    if (Look(dir, name, AT_SYMLINK_NOFOLLOW, &st) != 0) {
        if (listed && (errno == ENOENT || errno == EACCES))
            return 0;
        return DeleteFailed(path, "lstat error.");
    }
    if (ShowsMount(dir, name, -1, st, home)) {
        errno = EBUSY;
        return DeleteFailed(path, "remove error");
    }
    const bool directory = S_ISDIR(st.stx_mode);
    if (directory) {
        const int result = RemoveEntries(dir, name, path, listed, home);
        if (result != 0)
            return result;
    }
    if (unlinkat(dir, name, directory ? AT_REMOVEDIR : 0) == 0 || (listed && errno == ENOENT))
        return 0;
    return DeleteFailed(path, "remove error");
}

// Deletes everything in the directory name of dir, depth first; the first
// failure stops it. A file system mounted there since the look is never
// entered either: its removal fails (EBUSY) as the last step.
int RemoveEntries(int dir, const char* name, const char* path, bool listed, HomeMount& home)
{
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return listed && errno == ENOENT ? 0 : DeleteFailed(path, "opendir error");
    if (IsMountRoot(dir, fd, home)) {
        close(fd);
        return 0;
    }
    DIR* entries = fdopendir(fd);
    if (entries == nullptr) {
        const int error = DeleteFailed(path, "opendir error");
        close(fd);
        return error;
    }
    // This level's child path lives off the stack: a tree nested as deep as
    // a 4096-byte path allows (2045 levels) would overflow it otherwise. Each
    // level also holds its directory's descriptor, so the open-file limit
    // bounds the depth as well: a little over 1000 levels under the default
    // soft limit of 1024; deeper, the open fails (EMFILE, "opendir error").
    std::vector<char> child(kMaxPath);
    int result = 0;
    while (struct dirent* entry = readdir(entries)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        const int length = snprintf(child.data(), child.size(), "%s/%s", path, entry->d_name);
        // A cut path would name something else (up to the directory itself).
        if (length < 0 || static_cast<size_t>(length) >= child.size()) {
            errno = ENAMETOOLONG;
            result = DeleteFailed(path, "path too long");
            break;
        }
        result = RemoveAt(fd, entry->d_name, child.data(), true, home);
        if (result != 0)
            break;
    }
    closedir(entries);
    return result;
}

// The directory that holds target's last component (target has no trailing
// "/"), open only to look in: no read permission is needed to hold it.
// AT_FDCWD for a target without "/"; -1 when it cannot be opened. *name is
// the last component.
int OpenParent(const std::string& target, const char** name)
{
    const size_t slash = target.rfind('/');
    *name = target.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (slash == std::string::npos)
        return AT_FDCWD;
    const std::string parent = slash == 0 ? "/" : target.substr(0, slash);
    return open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether path is a mount or an automount point, as a delete's look tells
// one; a path that cannot be looked at counts as one.
bool IsMountPoint(const std::string& path)
{
    const std::string target = WithoutTrailingSlashes(path);
    const char* name = nullptr;
    const int dir = OpenParent(target, &name);
    HomeMount home(dir);
    struct statx st;
    const bool mount =
        dir == -1 || Look(dir, name, AT_SYMLINK_NOFOLLOW, &st) != 0 || ShowsMount(dir, name, -1, st, home);
    if (dir >= 0)
        close(dir);
    return mount;
}

// Moves the backup back over the module directory and logs the outcome; the
// move's result.
int RestoreBackup(CAgent& agent, const std::string& installPath)
{
    const int result = agent.MovePath(BackupPath(installPath).c_str(), installPath.c_str());
    if (result == 0)
        Common::CLogger::GetInstance()->Info("roll back %s succ.", installPath.c_str());
    else
        Common::CLogger::GetInstance()->Error("roll back %s failed.", installPath.c_str());
    return result;
}

// The text of installPath up to its last "/" with it: where its backup and
// the names it is set aside under lie ("" for the working directory).
std::string Lead(const std::string& installPath)
{
    const size_t slash = installPath.rfind('/');
    return slash == std::string::npos ? "" : installPath.substr(0, slash + 1);
}

// The longest name that the directory of installPath's backup takes.
size_t NameMaxBeside(const std::string& installPath)
{
    const std::string lead = Lead(installPath);
    const long limit = pathconf(lead.empty() ? "." : lead.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// The backups of installPath set aside earlier and still there (what their
// deletes could not remove), in no particular order.
std::vector<std::string> DiscardedBackups(const std::string& installPath, size_t nameMax)
{
    const std::string lead = Lead(installPath);
    std::vector<std::string> found;
    DIR* dir = opendir(lead.empty() ? "." : lead.c_str());
    if (dir == nullptr)
        return found;
    while (struct dirent* entry = readdir(dir)) {
        if (IsDiscardedBackupName(installPath, entry->d_name, nameMax))
            found.push_back(lead + entry->d_name);
    }
    closedir(dir);
    return found;
}

} // namespace

int CAgent::RemovePath(const char* path)
{
    if (!PathExists(path))
        return 0;
    return RemoveTree(path);
}

int CAgent::RemoveTree(const char* path)
{
    // What is deleted is the last component, never what it links to: "X/"
    // and "X/." name the link X itself here (lstat would resolve them). A
    // parent that cannot be opened fails as the lstat of the path would.
    const std::string target = WithoutTrailingSlashes(path);
    const int refused = NamesNoEntry(target);
    if (refused != 0) {
        errno = refused;
        return DeleteFailed(path, "remove error");
    }
    const char* name = nullptr;
    const int dir = OpenParent(target, &name);
    if (dir == -1)
        return DeleteFailed(path, "lstat error.");
    HomeMount home(dir);
    const int result = RemoveAt(dir, name, path, false, home);
    if (dir >= 0)
        close(dir);
    return result;
}

int CAgent::MovePath(const char* src, const char* dst)
{
    Common::CLogger* logger = Common::CLogger::GetInstance();
    const int cleared = RemovePath(dst);
    if (cleared != 0) {
        logger->Error("move failed, rmdir %s error.", dst);
        return cleared;
    }
    // The same test as the delete's: a dangling link is moved as the link.
    if (!PathExists(src)) {
        logger->Info("access(%s): %s", src, strerror(errno));
        return 0;
    }
    if (rename(src, dst) != 0) {
        const int error = errno;
        logger->Error("move from %s to %s failed: rename error", src, dst);
        return error;
    }
    return 0;
}

int CAgent::Backup(const std::string& installPath)
{
    const std::string backup = BackupPath(installPath);
    // A backup still there is the last copy that passed its guard (a guard
    // that passes sets the backup aside before it deletes it): an install
    // ended before it finished (the agent killed, or a rollback stopped
    // half-way), and the module directory holds what it left. The backup
    // comes back first, so that moving the directory aside never deletes it.
    // A mount there is never one (a mount point cannot be renamed): it is
    // left to the delete below, which refuses it, and the directory stays.
    int result = 0;
    if (BackupBesideModule(installPath) && PathExists(backup.c_str()) && !IsMountPoint(backup))
        result = RestoreBackup(*this, installPath);
    if (result == 0)
        result = MovePath(installPath.c_str(), backup.c_str());
    if (result == 0) {
        Common::CLogger::GetInstance()->Info("backup %s succ.", installPath.c_str());
        return 0;
    }
    SetMessage("backup %s failed, errno = %d", installPath.c_str(), result);
    Common::CLogger::GetInstance()->Error("%s", g_message);
    return -1;
}

void CAgent::Rollback(const std::string& installPath)
{
    RestoreBackup(*this, installPath);
}

void CAgent::DiscardBackup(const std::string& installPath)
{
    // The backup beside the directory, whatever form the text names it in
    // ("m/" and "m/." are "m", whose backup an install of "m" would put
    // back), is set aside first, by one rename in the same directory:
    // whatever its delete cannot remove, and wherever the agent is stopped
    // from here on, nothing of it is left where the next backup would restore
    // it. What earlier deletes left is tried again.
    std::vector<std::string> discarded;
    const std::string directory = ModuleDirectory(installPath);
    if (!directory.empty()) {
        const std::string backup = BackupPath(directory);
        const size_t nameMax = NameMaxBeside(directory);
        discarded = DiscardedBackups(directory, nameMax);
        if (PathExists(backup.c_str())) {
            unsigned n = 1;
            std::string aside = DiscardedBackupPath(directory, n, nameMax);
            while (PathExists(aside.c_str()))
                aside = DiscardedBackupPath(directory, ++n, nameMax);
            // A rename that fails leaves it to be deleted where it is: the
            // best chance left that none of it comes back.
            discarded.push_back(MovePath(backup.c_str(), aside.c_str()) == 0 ? aside : backup);
        }
    }
    // A backup path inside the module directory is never restored: it goes
    // where it is.
    if (!BackupBesideModule(installPath))
        discarded.push_back(BackupPath(installPath));
    for (const std::string& path : discarded)
        RemovePath(path.c_str());
}
