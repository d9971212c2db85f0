// Type filter, search, pagination and rendering of the kABI interface list. Uses the list state
// and elements that the page defines before it (module_js on the kernel-module page).
var pageListEl = null;
var goupEl = null;
var godownEl = null;
var totalEl = null;
var goEl = null;
var numEl = null;
var navTabEls = document.getElementsByClassName("nav-tab");

function findPaginationEls() {
  pageListEl = document.getElementsByClassName("page-list")[0];
  goupEl = document.getElementsByClassName("goup")[0];
  godownEl = document.getElementsByClassName("godown")[0];
  totalEl = document.getElementsByClassName("total")[0];
  goEl = document.getElementsByClassName("go")[0];
  numEl = document.getElementsByClassName("num")[0];
}

function filterShowData() {
  if (filterElItems.length === 0 || filterElItems.length === 2) {
    showSheetrows = sheetrows.slice();
  } else {
    showSheetrows = sheetrows.filter(function (row) {
      return filterElItems.indexOf(String(row.type)) !== -1;
    });
  }
  renderPage();
}

// The rows of the whole edition whose name holds the search text; the type filter is ignored.
function searchPkg() {
  var text = searchInputEl.value;
  showSheetrows = sheetrows.filter(function (row) {
    return String(row.name).indexOf(text) !== -1;
  });
  renderPage();
}

function gradeChange() {
  pageSize = parseInt(document.getElementById("pid").value, 10);
  totalPage = Math.ceil(showSheetrows.length / pageSize);
  if (currentPage > totalPage) currentPage = totalPage;
  renderPage();
}

function pageItem(page) {
  var li = document.createElement("li");
  li.className = page === currentPage ? "nav-tab ck" : "nav-tab";
  li.textContent = String(page);
  return li;
}

function ellipsisItem() {
  var li = document.createElement("li");
  li.textContent = "...";
  return li;
}

function createPage() {
  if (!pageListEl) findPaginationEls();
  dataCount = showSheetrows.length;
  totalEl.textContent = "共" + dataCount + "条";
  if (dataCount === 0) {
    totalPage = 1;
    currentPage = 1;
  } else {
    totalPage = Math.ceil(dataCount / pageSize);
    if (currentPage > totalPage) currentPage = totalPage;
  }
  var items = [];
  if (totalPage < 18) {
    for (var p = 1; p <= totalPage; p++) items.push(pageItem(p));
  } else {
    var first = 1;
    var last = 16;
    if (currentPage >= 9) {
      items.push(pageItem(1));
      items.push(ellipsisItem());
      first = currentPage - 7;
      last = currentPage + 7;
    }
    if (currentPage + 8 > totalPage) {
      first = totalPage - 15;
      last = totalPage - 1;
    }
    for (var q = first; q <= last; q++) items.push(pageItem(q));
    if (currentPage + 8 < totalPage) items.push(ellipsisItem());
    items.push(pageItem(totalPage));
  }
  pageListEl.innerHTML = "";
  items.forEach(function (item) { pageListEl.appendChild(item); });
}

function addPaginatorClick() {
  Array.prototype.forEach.call(navTabEls, function (tab) {
    tab.onclick = function () {
      currentPage = parseInt(tab.textContent, 10);
      renderPage();
    };
  });
}

function renderPage() {
  createPage();
  var start = (currentPage - 1) * pageSize;
  var end = Math.min(start + pageSize, showSheetrows.length);
  ulListEl.innerHTML = "";
  for (var i = start; i < end; i++) {
    var row = showSheetrows[i];
    var li = document.createElement("li");
    li.className = "li-item";
    var name = document.createElement("span");
    name.textContent = String(row.name);
    var other = document.createElement("div");
    other.className = "other";
    var button = document.createElement("span");
    var incompatible = String(row.type) === "2";
    button.className = incompatible ? "change btn" : "abs-change btn";
    button.textContent = incompatible ? "不兼容" : "非管控内";
    other.appendChild(button);
    li.appendChild(name);
    li.appendChild(other);
    ulListEl.appendChild(li);
  }
  addPaginatorClick();
}

// The integer a page-jump box holds, or nothing for an empty box or a text that is no number.
function jumpTarget(text) {
  var trimmed = text.trim();
  return /^[+-]?\d+$/.test(trimmed) ? parseInt(trimmed, 10) : null;
}

if (typeof filterEl !== "undefined" && filterEl) {
  filterEl.addEventListener("click", function (event) {
    event.stopPropagation();
    selectEl.classList.toggle("active");
  });
}
if (typeof confirmEl !== "undefined" && confirmEl) {
  confirmEl.addEventListener("click", function () {
    filterElItems = Array.prototype.filter.call(checkboxEls, function (box) {
      return box.checked;
    }).map(function (box) { return box.value; });
    selectEl.classList.toggle("active");
    filterShowData();
  });
}
if (typeof resetEl !== "undefined" && resetEl) {
  resetEl.addEventListener("click", function () {
    Array.prototype.forEach.call(checkboxEls, function (box) { box.checked = false; });
    filterElItems = ["1", "2"];
    selectEl.classList.remove("active");
    filterShowData();
  });
}

window.addEventListener("load", function () {
  findPaginationEls();
  if (!pageListEl || typeof ulListEl === "undefined" || !ulListEl) return;
  goupEl.addEventListener("click", function () {
    if (currentPage <= 1) return;
    currentPage--;
    renderPage();
  });
  godownEl.addEventListener("click", function () {
    if (currentPage >= totalPage) return;
    currentPage++;
    renderPage();
  });
  goEl.addEventListener("click", function () {
    var page = jumpTarget(numEl.value);
    numEl.value = "";
    if (page === null) {
      alert("请输入值！");
      return;
    }
    currentPage = Math.min(Math.max(page, 1), totalPage);
    renderPage();
  });
  renderPage();
});
