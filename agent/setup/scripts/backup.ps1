<#
  Tarvenhold nightly backup. Windows PowerShell 5.1, plain ASCII.

  Run by the scheduled task "Tarvenhold Backup" every night at 23:30 as the
  local system account:
    powershell.exe -NoProfile -ExecutionPolicy Bypass -File "<product folder>\backup.ps1"

  Reads agent.json in the product folder (C:\ProgramData\Tarvenhold), copies
  the folders of "backupPaths" with robocopy, zips them into "backupDir",
  copies the archive off-site with rclone.exe when "rcloneRemote" is set and
  rclone.exe lies in the product folder, deletes archives older than
  "keepDays" days and reports the result to the portal. Every step is logged
  to backup.log in the product folder.
#>

$ErrorActionPreference = 'Stop'
[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12
Add-Type -AssemblyName System.IO.Compression.FileSystem

$tvHome = Join-Path $env:ProgramData 'Tarvenhold'
$logPath = Join-Path $tvHome 'backup.log'

# Without a readable configuration the script ends here: no log, no report.
$cfg = Get-Content -LiteralPath (Join-Path $tvHome 'agent.json') -Raw -Encoding UTF8 | ConvertFrom-Json

$stamp = Get-Date -Format 'yyyyMMdd-HHmmss'
$backupDir = [string]$cfg.backupDir
if (-not $backupDir) { $backupDir = 'C:\TarvenholdBackups' }
$keepDays = $cfg.keepDays -as [int]
if (-not $keepDays -or $keepDays -le 0) { $keepDays = 14 }
# The copies are staged inside the product folder, which only SYSTEM and
# Administrators may open, under a name nobody can guess ahead.
$staging = Join-Path $tvHome ('tarvenhold-backup-' + $stamp + '-' + [guid]::NewGuid().ToString('N'))
# The agent writes the host name as a file name part; a path never gets in.
$archive = Join-Path $backupDir (([string]$cfg.hostname -replace '[\\/:*?"<>|]', '') + '-' + $stamp + '.zip')

# Full access for SYSTEM and Administrators only, nothing inherited.
$privateFolder = 'D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
$privateFile = 'D:P(A;;FA;;;SY)(A;;FA;;;BA)'

function Write-Log {
    param([string]$Message)
    $line = (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + '  ' + $Message
    Write-Host $line
    try { [IO.File]::AppendAllText($logPath, $line + "`r`n") } catch { }
}

# The report to the portal ("/api/agent/report"). A failure is only
# logged; it never ends the script.
function Send-Report {
    param([string]$Status, [long]$Bytes, [string]$Message)
    try {
        $body = [ordered]@{
            siteId  = $cfg.siteId
            secret  = [string]$cfg.agentSecret
            type    = 'backup'
            status  = $Status
            bytes   = $Bytes
            message = $Message
        } | ConvertTo-Json -Compress
        $url = ([string]$cfg.portalUrl).TrimEnd('/') + '/api/agent/report'
        # The body goes as UTF-8 bytes: a text body would be sent as ISO-8859-1.
        Invoke-WebRequest -Uri $url -Method Post -ContentType 'application/json' -Body ([Text.Encoding]::UTF8.GetBytes($body)) -TimeoutSec 30 -UseBasicParsing | Out-Null
    } catch {
        Write-Log ('Could not report to portal: ' + $_.Exception.Message)
    }
}

# Deletes a folder with everything in it. A junction or symbolic link is
# deleted itself and never entered, so nothing outside the folder is touched.
function Remove-Tree {
    param([string]$Path)
    $item = Get-Item -LiteralPath $Path -Force -ErrorAction SilentlyContinue
    if (-not $item) { return }
    $isLink = ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne 0
    if ($item.PSIsContainer -and -not $isLink) {
        foreach ($child in $item.GetFileSystemInfos()) { Remove-Tree $child.FullName }
        $item.Attributes = [IO.FileAttributes]::Directory
        [IO.Directory]::Delete($item.FullName, $false)
    } elseif ($item.PSIsContainer) {
        [IO.Directory]::Delete($item.FullName, $false)
    } else {
        if (-not $isLink) { $item.Attributes = [IO.FileAttributes]::Normal }
        [IO.File]::Delete($item.FullName)
    }
}

# Runs a program with its output discarded and returns its exit code.
function Invoke-Quiet {
    param([string]$FilePath, [string[]]$ArgumentList)
    $ErrorActionPreference = 'Continue'
    & $FilePath @ArgumentList 2>&1 | Out-Null
    return $LASTEXITCODE
}

$failed = $false
try {
    if (-not (Test-Path -LiteralPath $backupDir -PathType Container)) {
        # Made private: every archive holds the business's files.
        $security = New-Object System.Security.AccessControl.DirectorySecurity
        $security.SetSecurityDescriptorSddlForm($privateFolder)
        [IO.Directory]::CreateDirectory($backupDir, $security) | Out-Null
    }
    # Without -Force: a folder of that name that exists already is not ours.
    New-Item -ItemType Directory -Path $staging | Out-Null

    $copied = 0
    $number = 0
    foreach ($entry in @($cfg.backupPaths)) {
        $number++
        $path = [string]$entry
        if (-not $path) { continue }
        if (-not (Test-Path -LiteralPath $path -PathType Container)) {
            Write-Log ('Missing folder, skipped: ' + $path)
            continue
        }
        # A trailing backslash would escape robocopy's closing quote.
        $source = $path.TrimEnd('\', '/')
        if ($source -match '^[A-Za-z]:$') { $source += '\' }
        $leaf = (($path.TrimEnd('\', '/') -split '[\\/]')[-1]) -replace '[:*?"<>|]', ''
        $target = Join-Path $staging (('{0:D2}' -f $number) + '-' + $leaf)
        $code = Invoke-Quiet 'robocopy.exe' @($source, $target, '/E', '/R:2', '/W:5', '/NP', '/NJH', '/NJS', '/NFL', '/NDL')
        if ($code -ge 8) {
            throw ('Copy failed for ' + $path + ' (robocopy exit ' + $code + '). Is the app still open?')
        }
        Write-Log ('Copied ' + $path)
        $copied++
    }
    if ($copied -eq 0) {
        throw 'None of the backup folders exist. Check the backup folders in the portal.'
    }

    [IO.Compression.ZipFile]::CreateFromDirectory($staging, $archive, [IO.Compression.CompressionLevel]::Optimal, $false)
    # Private whatever rights the backup folder gives.
    $fileSecurity = New-Object System.Security.AccessControl.FileSecurity
    $fileSecurity.SetSecurityDescriptorSddlForm($privateFile)
    [IO.File]::SetAccessControl($archive, $fileSecurity)
    $size = (Get-Item -LiteralPath $archive).Length
    Write-Log ('Created ' + $archive + ' (' + ('{0:0.0}' -f ($size / 1MB)) + ' MB)')

    $remote = [string]$cfg.rcloneRemote
    $rclone = Join-Path $tvHome 'rclone.exe'
    if ($remote -and (Test-Path -LiteralPath $rclone)) {
        $code = Invoke-Quiet $rclone @('copy', $archive, $remote, '--config', (Join-Path $tvHome 'rclone.conf'))
        if ($code -ne 0) {
            throw ('Off-site copy to ' + $remote + ' failed (rclone exit ' + $code + ').')
        }
        Write-Log ('Copied off-site to ' + $remote)
    }

    # Every archive in the backup folder counts, whichever run or device made it.
    $limit = (Get-Date).AddDays(-$keepDays)
    Get-ChildItem -LiteralPath $backupDir -Filter '*.zip' -File |
        Where-Object { $_.Extension -eq '.zip' -and $_.LastWriteTime -lt $limit } |
        ForEach-Object {
            Remove-Item -LiteralPath $_.FullName -Force
            Write-Log ('Removed old backup ' + $_.Name)
        }

    Send-Report 'ok' $size ('Saved ' + [IO.Path]::GetFileName($archive))
} catch {
    $failed = $true
    $message = $_.Exception.Message
    Write-Log ('Backup failed: ' + $message)
    Send-Report 'failed' 0 $message
} finally {
    try { Remove-Tree $staging } catch { }
}
if ($failed) { exit 1 }
