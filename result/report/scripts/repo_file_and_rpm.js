// Change-kind filters of the file lists and of the Requires/Provides lists; file expanders.

{{> kind_lists.js}}

function fileShowData(block, values) {
  showKindLists(block.querySelectorAll(".file-ul, .none-data"), values, "file-ul",
                "none-data file-ul active", "none-data file-ul");
}

function RpmShowData(block, values) {
  showKindLists(block.querySelectorAll(".rpm-ul, .none-data"), values, "rpm-ul",
                "none-data active", "none-data");
}

{{> filter_pointers.js}}

function fileConfirmClick() {
  bindFilterButtons(".rpm-file-list .file-head .confirm", false, fileShowData);
}

function fileResetClick() {
  bindFilterButtons(".rpm-file-list .file-head .reset", true, fileShowData);
}

function RpmConfirmClick() {
  bindFilterButtons(".relationship-data-list .list-head .confirm", false, RpmShowData);
}

function RpmResetClick() {
  bindFilterButtons(".relationship-data-list .list-head .reset", true, RpmShowData);
}

{{> list_expander.js}}

function addFileListClick() {
  bindExpanders(".file-list .file-item .no");
}

bindFilterPointers(".rpm-file-list .file-head .filter-pointer");
fileConfirmClick();
fileResetClick();
bindFilterPointers(".relationship-data-list .list-head .filter-pointer");
RpmConfirmClick();
RpmResetClick();
addFileListClick();
