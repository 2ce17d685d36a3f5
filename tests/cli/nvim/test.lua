-- The language server in a real editor: Neovim's own LSP client opens a
-- source with a typo, waits for the diagnostic at the expected place,
-- applies the server's fix and waits for the diagnostics to clear.
-- Driven by lsp_nvim_test.sh, which passes the program, the file and the
-- expected 0-based line and column in the environment. Every wait is
-- bounded; any failure ends Neovim with exit code 1.
local tavril = os.getenv("TAVRIL_CLI")
local file = os.getenv("LSP_FILE")
local want_line = tonumber(os.getenv("LSP_LINE"))
local want_col = tonumber(os.getenv("LSP_COL"))
local wait_ms = 20000

local function fail(message)
  io.stderr:write("lsp_nvim_test: " .. message .. "\n")
  vim.cmd("cquit 1")
end

local function run()
  vim.cmd("edit " .. vim.fn.fnameescape(file))
  local buf = vim.api.nvim_get_current_buf()
  local config = {
    name = "tavril",
    cmd = { tavril, "lsp" },
    root_dir = vim.fn.fnamemodify(file, ":h"),
  }
  local client_id
  if vim.lsp.start then
    client_id = vim.lsp.start(config)
  else -- Neovim 0.7
    client_id = vim.lsp.start_client(config)
    vim.lsp.buf_attach_client(buf, client_id)
  end
  if not client_id then return fail("the server did not start") end

  if not vim.wait(wait_ms, function() return #vim.diagnostic.get(buf) > 0 end, 50) then
    return fail("no diagnostic within " .. wait_ms .. " ms")
  end
  local d = vim.diagnostic.get(buf)[1]
  if d.lnum ~= want_line or d.col ~= want_col then
    return fail(string.format("diagnostic at %d:%d, expected %d:%d: %s", d.lnum, d.col, want_line,
                              want_col, d.message))
  end
  if not d.message:find("did you mean", 1, true) then return fail("unexpected message: " .. d.message) end
  io.stdout:write("diagnostic: " .. d.message .. "\n")

  local client = vim.lsp.get_client_by_id(client_id)
  local lsp_diagnostics = vim.lsp.diagnostic.get_line_diagnostics(buf, d.lnum)
  local params = {
    textDocument = vim.lsp.util.make_text_document_params(buf),
    range = { start = { line = d.lnum, character = d.col }, ["end"] = { line = d.end_lnum, character = d.end_col } },
    context = { diagnostics = lsp_diagnostics },
  }
  local answers = vim.lsp.buf_request_sync(buf, "textDocument/codeAction", params, wait_ms)
  local action
  for _, answer in pairs(answers or {}) do
    for _, a in ipairs(answer.result or {}) do action = action or a end
  end
  if not action then return fail("no code action") end
  io.stdout:write("action: " .. action.title .. "\n")
  vim.lsp.util.apply_workspace_edit(action.edit, client.offset_encoding or "utf-16")

  if not vim.wait(wait_ms, function() return #vim.diagnostic.get(buf) == 0 end, 50) then
    return fail("the diagnostics did not clear: " .. vim.inspect(vim.diagnostic.get(buf)))
  end
  io.stdout:write("cleared\n")
  vim.lsp.stop_client(client_id)
  vim.wait(5000, function() return vim.lsp.get_client_by_id(client_id) == nil end, 50)
  vim.cmd("qall!")
end

local ok, err = pcall(run)
if not ok then fail(tostring(err)) end
