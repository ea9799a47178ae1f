-- Passes the page on unchanged.
return text
