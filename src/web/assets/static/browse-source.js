// The source browser: lists one directory of the version's archive at a
// time and shows the file picked from it. Everything taken from the
// archive (names, paths, contents) is escaped before it reaches the page.
// The Download link is shown and hidden by its hidden attribute, never by
// the "hidden" class: its own display class (inline-flex) comes later in
// the stylesheet and would win over the class, while the attribute's rule
// wins over any display class.
(function () {
  "use strict";
  var page = document.getElementById("browse-source");
  if (!page) return;
  var api = page.getAttribute("data-api");
  var tree = document.getElementById("file-tree");
  var heading = document.getElementById("content-heading");
  var content = document.getElementById("file-content");
  var download = document.getElementById("file-download");
  var current = "";
  var shownURL = null;

  function escapeHTML(s) {
    return String(s).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  }

  function formatSize(n) {
    if (n < 1024) return n + " B";
    if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
    return (n / 1048576).toFixed(1) + " MB";
  }

  function drawIcons() {
    if (window.lucide) window.lucide.createIcons({ attrs: { "aria-hidden": "true" } });
  }

  // The file's address: every path segment encoded on its own, so a name
  // holding "?", "#" or "%" stays a name.
  function fileURL(path) {
    return api + "/file/" + path.split("/").map(encodeURIComponent).join("/");
  }

  function parentOf(dir) {
    var parts = dir.replace(/\/+$/, "").split("/");
    parts.pop();
    return parts.join("/");
  }

  // A symbolic link shows its target text; opening it shows that text too,
  // since the server never follows it.
  function entryHTML(path, name, isDir, size, link) {
    var icon = isDir ? "folder" : link ? "link" : "file";
    var iconClass = isDir ? "text-amber-500 dark:text-amber-400" : "text-gray-400 dark:text-gray-500";
    return '<li><button type="button" class="flex w-full items-center gap-2 px-4 py-1.5 text-left hover:bg-gray-50 dark:hover:bg-gray-800" data-path="' +
      escapeHTML(path) + '" data-dir="' + (isDir ? "1" : "") + '">' +
      '<i data-lucide="' + icon + '" class="h-4 w-4 shrink-0 ' + iconClass + '"></i>' +
      '<span class="min-w-0 flex-1 truncate font-mono text-gray-800 dark:text-gray-100">' + escapeHTML(name) +
      (link ? " \u2192 " + escapeHTML(link) : "") + "</span>" +
      (isDir || link ? "" : '<span class="shrink-0 text-xs text-gray-500 dark:text-gray-400">' + escapeHTML(formatSize(size)) + "</span>") +
      "</button></li>";
  }

  function showTree(dir, files) {
    // An archive that records a directory as an entry of its own lists
    // that entry inside it; it is not one of its contents.
    var self = dir.replace(/\/+$/, "");
    files = files.filter(function (f) { return self === "" || f.path.replace(/\/+$/, "") !== self; });
    var dirs = files.filter(function (f) { return f.is_dir; });
    var plain = files.filter(function (f) { return !f.is_dir; });
    var byName = function (a, b) { return a.name.localeCompare(b.name); };
    dirs.sort(byName);
    plain.sort(byName);
    var html = "";
    if (dir !== "") html += entryHTML(parentOf(dir), "..", true, 0);
    if (files.length === 0) {
      html += '<li class="px-4 py-2 text-gray-500 dark:text-gray-400">Empty directory</li>';
    }
    dirs.concat(plain).forEach(function (f) {
      html += entryHTML(f.path, f.name, f.is_dir, f.size, f.link);
    });
    tree.innerHTML = html;
    drawIcons();
  }

  function listDir(dir) {
    fetch(api + "?path=" + encodeURIComponent(dir))
      .then(function (resp) {
        if (!resp.ok) throw new Error("listing answered " + resp.status);
        return resp.json();
      })
      .then(function (data) {
        current = dir;
        showTree(dir, data.files || []);
      })
      .catch(function (err) {
        console.error("Failed to list files:", err);
        tree.innerHTML = '<li class="px-4 py-2 text-red-600 dark:text-red-400">Error loading files</li>';
      });
  }

  function isText(type) {
    return !type || ["text/", "application/json", "application/javascript", "application/xml"].some(function (t) {
      return type.indexOf(t) >= 0;
    });
  }

  function openFile(path) {
    var url = fileURL(path);
    var name = path.split("/").pop();
    heading.textContent = path;
    download.setAttribute("href", url);
    download.setAttribute("download", name);
    download.hidden = false;
    if (shownURL) URL.revokeObjectURL(shownURL);
    shownURL = null;
    fetch(url)
      .then(function (resp) {
        if (!resp.ok) throw new Error("file answered " + resp.status);
        var type = resp.headers.get("Content-Type");
        if (type && type.indexOf("image/") >= 0) {
          return resp.blob().then(function (blob) {
            shownURL = URL.createObjectURL(blob);
            content.innerHTML = '<img class="max-w-full h-auto" alt="' + escapeHTML(name) + '" src="' + escapeHTML(shownURL) + '">';
          });
        }
        if (isText(type)) {
          return resp.text().then(function (text) {
            content.innerHTML = '<pre class="overflow-x-auto rounded bg-gray-50 p-3 text-xs leading-5 text-gray-800 dark:bg-gray-950 dark:text-gray-100"><code>' +
              escapeHTML(text) + "</code></pre>";
          });
        }
        return resp.blob().then(function (blob) {
          content.innerHTML = '<p class="text-gray-600 dark:text-gray-300">Binary file (' + escapeHTML(formatSize(blob.size)) +
            ') <a class="ml-2 font-medium text-indigo-600 hover:underline dark:text-indigo-400" href="' + escapeHTML(url) +
            '" download="' + escapeHTML(name) + '">Download</a></p>';
        });
      })
      .catch(function (err) {
        console.error("Failed to load file:", err);
        content.innerHTML = '<p class="text-red-600 dark:text-red-400">Error loading file</p>';
      });
  }

  tree.addEventListener("click", function (event) {
    var entry = event.target.closest("[data-path]");
    if (!entry || !tree.contains(entry)) return;
    var path = entry.getAttribute("data-path");
    if (entry.getAttribute("data-dir")) listDir(path);
    else openFile(path);
  });

  listDir(current);
})();
