// Shared page names and the back-to-top button. Runs before every other page snippet.
var headerEl = document.querySelector(".header-wrapper");
var headerTitleEl = document.querySelector(".header-wrapper .center");
var headerLogoEl = document.querySelector(".header-wrapper .left .logo");
var contentEl = document.querySelector(".content-wrapper");
var scrollBtnEl = document.querySelector(".scroll-btn");
// The change kinds in list order; a filter value names its list by its position here.
var fileType = ["del", "chg", "add", "same"];

function toTop() {
  contentEl.scrollTop = 0;
}

if (contentEl && scrollBtnEl) {
  contentEl.addEventListener("scroll", function () {
    scrollBtnEl.style.display = contentEl.scrollTop > 1000 ? "block" : "none";
  });
}
[scrollBtnEl, headerTitleEl, headerLogoEl].forEach(function (el) {
  if (el) el.addEventListener("click", toTop);
});
