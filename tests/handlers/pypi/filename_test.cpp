#include "handlers/pypi/filename.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tarnwick::pypi {
namespace {

TEST(PyPIFilenameIdentity, ReadsEveryDistributionForm) {
  struct Case {
    std::string_view file, name, version;
  };
  for (const Case& c : std::initializer_list<Case>{
           // Wheels: name and version are the first two fields, whatever follows.
           {"requests-2.31.0-py3-none-any.whl", "requests", "2.31.0"},
           {"requests-2.31.0-py3-none-any.whl.metadata", "requests", "2.31.0"},
           {"foo-1.0-1-py3-none-any.whl", "foo", "1.0"},
           {"numpy-1.26.4-cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64.whl", "numpy", "1.26.4"},
           {"foo-1.0-py3-none.whl", "", ""},
           {"foo.whl", "", ""},
           // Source archives: the last "-" before a digit splits, every suffix of the list.
           {"Django-4.2.tar.gz", "Django", "4.2"},
           {"foo-bar-1.0rc1.zip", "foo-bar", "1.0rc1"},
           {"foo-2-1.0.tar.gz", "foo-2", "1.0"},
           {"pkg-1.0.tar.bz2", "pkg", "1.0"},
           {"pkg-1.0.tar.xz", "pkg", "1.0"},
           {"pkg-1.0.tar.Z", "pkg", "1.0"},
           {"pkg-1.0.tgz", "pkg", "1.0"},
           {"pkg-1.0.tar", "pkg", "1.0"},
           {"pkg-1.0.tar.gz.metadata", "pkg", "1.0"},
           {"pkg.tar.gz", "", ""},
           {"pkg-dev.tar.gz", "", ""},
           // A suffix that matched decides alone: "x-1.tar" inside ".tar.gz" is not tried again.
           {"x-1.tar-x.tar.gz", "x", "1.tar-x"},
           // Names are kept as written: no case folding, "_" and "." stay.
           {"Foo_Bar.baz-0.1.post1.tar.gz", "Foo_Bar.baz", "0.1.post1"},
           {"zope.interface-6.0-cp311-cp311-win_amd64.whl", "zope.interface", "6.0"},
           {"typing_extensions-4.9.0-py3-none-any.whl", "typing_extensions", "4.9.0"},
           {"Foo-Bar-1!2.0+local.zip", "Foo-Bar", "1!2.0+local"},
           // Eggs: the version is the field before the rightmost Python tag.
           {"setuptools-0.6c11-py2.7.egg", "setuptools", "0.6c11"},
           {"foo-bar-1.0-py2.7-linux-x86_64.egg", "foo-bar", "1.0"},
           {"foo-1.0-py3.egg.metadata", "foo", "1.0"},
           {"foo-1.0.egg", "foo", "1.0"},
           {"foo-dev-py2.7.egg", "", ""},
           {"foo-py2.7.egg", "", ""},
           // Windows installers: a platform tag follows the last ".", a Python tag may end the name.
           {"foo-1.0.win32-py2.7.exe", "foo", "1.0"},
           {"foo-1.0.win-amd64.msi", "foo", "1.0"},
           {"foo-bar-2.5.1.win32.exe", "foo-bar", "2.5.1"},
           {"foo-1.0rc1.win32.exe", "foo", "1.0rc1"},
           {"foo-1.0.exe", "", ""},
           {"foo-1.0.win32-py3.exe", "foo", "1.0"},
           {"foo.exe", "", ""},
           {"foo-1.0..exe", "", ""},
           // Suffixes outside the lists, or in another case, name nothing.
           {"pkg-1.0.TAR.GZ", "", ""},
           {"pkg-1.0-py3-none-any.WHL", "", ""},
           {"pkg-1.0-1.x86_64.rpm", "", ""},
           {"pkg_1.0_amd64.deb", "", ""},
           {"pkg-1.0.dmg", "", ""},
           {"", "", ""},
           {".metadata", "", ""},
           {"-1.0.tar.gz", "", "1.0"},
       }) {
    FilenameIdentity got = PyPIFilenameIdentity(c.file);
    EXPECT_EQ(got.Name, c.name) << c.file;
    EXPECT_EQ(got.Version, c.version) << c.file;
  }
}

}  // namespace
}  // namespace tarnwick::pypi
