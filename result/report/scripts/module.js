// Edition tabs, summary values and list state of the kernel-module kABI page. The report
// document arrives as allData: edition name -> kABI result.
var editionNames = ["Q20SP3", "Q20SP3(2403)", "Q21"];
var navListEl = document.querySelector(".navbar .nav-list");
var kabiWrapperEl = contentEl.querySelector(".kabi-wrapper");
var summaryValueEls = kabiWrapperEl.querySelectorAll(".summary-wrappers .right");
var filterEl = contentEl.querySelector("#select-filter");
var selectEl = contentEl.querySelector(".select-wrapper");
var checkboxEls = selectEl.querySelectorAll(".filter-checkbox");
var confirmEl = selectEl.querySelector(".check-confirm");
var resetEl = selectEl.querySelector(".check-reset");
var searchInputEl = contentEl.querySelector(".search input");
var ulListEl = contentEl.querySelector(".list");

var currentEdition = 0;
var sheetrows = [];
var showSheetrows = [];
var filterElItems = ["1", "2"];
var currentPage = 1;
var totalPage = 0;
var dataCount = 0;
var pageSize = 8;

// An edition the document lacks, or holds as {} (the module check failed), shows as empty.
function editionData(index) {
  var data = typeof allData === "object" && allData !== null ? allData[editionNames[index]] : null;
  return data !== null && typeof data === "object" ? data : {};
}

function shownValue(value, fallback) {
  return value === undefined || value === null ? fallback : String(value);
}

function loadEdition(index) {
  var data = editionData(index);
  sheetrows = Array.isArray(data.compat_data) ? data.compat_data : [];
  showSheetrows = sheetrows.slice();
  summaryValueEls[0].textContent = shownValue(data.desc, "");
  summaryValueEls[1].textContent = shownValue(data.not_com_count, "0");
  summaryValueEls[2].textContent = shownValue(data.uncontroll_count, "0");
}

function dataReset() {
  loadEdition(currentEdition);
  filterElItems = [];
  currentPage = 1;
  searchInputEl.value = "";
}

if (navListEl) {
  navListEl.addEventListener("click", function (event) {
    contentEl.scrollTop = 0;
    var tab = event.target.closest ? event.target.closest(".nav-item") : null;
    if (!tab || !navListEl.contains(tab)) return;
    while (tab.parentElement !== navListEl) tab = tab.parentElement;
    var current = navListEl.querySelector(".active");
    if (current) current.classList.remove("active");
    tab.classList.add("active");
    currentEdition = Array.prototype.indexOf.call(navListEl.children, tab);
    dataReset();
    renderPage();
  });
}

loadEdition(currentEdition);
