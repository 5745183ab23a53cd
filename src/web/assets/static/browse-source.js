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
  var failure = document.getElementById("browse-error");
  var panes = document.getElementById("browse-panes");
  var packageName = document.getElementById("package-link").textContent;
  var version = document.getElementById("version-link").textContent;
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

  // The message of the browse endpoint's error reply, {code, message};
  // empty for any other body (a proxy's page, say).
  function apiMessage(body) {
    try {
      var err = JSON.parse(body);
      return err && typeof err.message === "string" ? err.message : "";
    } catch (e) {
      return "";
    }
  }

  // A refused reply as an error carrying the endpoint's message, or its
  // status when it sent none.
  function refused(resp) {
    return resp.text().then(function (body) {
      var message = apiMessage(body);
      var err = new Error(message || "status " + resp.status);
      err.apiMessage = message;
      throw err;
    });
  }

  // Why a listing failed, in a sentence about this version: the endpoint's
  // message is terse, and its raw JSON is no answer for a person.
  function listingFailure(err) {
    var of = "Version " + version + " of " + packageName;
    switch (err.apiMessage) {
      case "not found":
      case "version not found":
      case "no artifacts cached":
        return of + " is not found or not cached, so there are no files to browse.";
      case "artifact not cached":
        return of + " is known, but its archive is not cached, so there are no files to browse.";
      case "archive exceeds browse limits":
        return "The archive of version " + version + " of " + packageName + " is too large to browse.";
    }
    return "The files of version " + version + " of " + packageName + " could not be listed: " + err.message + ".";
  }

  // A listing that fails says why above the panes, with the way back to
  // the package page; with not even the top directory listed, there is
  // nothing to browse and the panes go.
  function listDir(dir) {
    fetch(api + "?path=" + encodeURIComponent(dir))
      .then(function (resp) {
        return resp.ok ? resp.json() : refused(resp);
      })
      .then(function (data) {
        current = dir;
        failure.hidden = true;
        showTree(dir, data.files || []);
      })
      .catch(function (err) {
        console.error("Failed to list files:", err);
        document.getElementById("browse-error-text").textContent = listingFailure(err);
        failure.hidden = false;
        if (dir === "") panes.hidden = true;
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
        if (!resp.ok) return refused(resp);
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
        var p = document.createElement("p");
        p.className = "text-red-700 dark:text-red-300";
        p.textContent = "The file " + path + " could not be loaded: " + err.message + ".";
        content.replaceChildren(p);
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
