// The change-kind filter of the function lists alone.
{{> funclist_filter.js}}

confirmClick();
resetClick();
